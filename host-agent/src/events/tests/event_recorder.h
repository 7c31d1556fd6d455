#pragma once
// Collects the host-agent library's events for exact assertions; removes the collector on destruction.
// Given a target, only that target's events (and its sub-targets') are kept. VELARIN_PRINT_EVENTS=1
// also prints each event as it arrives.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/events.h"

namespace velarin::host::testing {

class EventRecorder {
 public:
  explicit EventRecorder(std::string target = {}) : target_(std::move(target)) {
    set_event_collector([this](const Event& e) {
      if (!e.target.starts_with(target_)) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(level_name(e.level)) + " " + e.message);
      if (std::getenv("VELARIN_PRINT_EVENTS")) std::fprintf(stderr, "event: %s\n", lines_.back().c_str());
    });
  }
  ~EventRecorder() { set_event_collector({}); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // "<level> <message>" lines in arrival order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }
  bool has(const std::string& line) const { return count(line) > 0; }
  std::size_t count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::size_t count_prefix(const std::string& prefix) const { return matching(prefix).size(); }
  // Waits (bounded) for a line that may come from another thread.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (has(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return has(line);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  const std::string target_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace velarin::host::testing
