#pragma once
// Counts failed joins per source address in a sliding window, so session codes and passwords cannot be
// guessed at network speed. Attempts still being checked count against the limit too, so parallel
// connections from one address gain nothing. One limiter serves every event loop (a guesser's
// connections land on all of them), so each call takes a lock, held for the bookkeeping only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velarin::signal {

class JoinLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  JoinLimiter(std::uint32_t max_failures, std::chrono::seconds window)
      : max_failures_(max_failures), window_(window) {}

  // False when the address has used up its failures; otherwise the attempt is open until finish().
  bool try_begin(const std::string& address, Clock::time_point now);
  void finish(const std::string& address, Clock::time_point now, bool failed);
  // Forgets addresses with no open attempt and no failure inside the window.
  void prune(Clock::time_point now);

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;
    std::uint32_t open = 0;
  };
  void drop_old(Entry& entry, Clock::time_point now) const;

  std::uint32_t max_failures_;
  std::chrono::seconds window_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velarin::signal
