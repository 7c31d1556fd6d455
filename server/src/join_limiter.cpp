/*
 * Keeps past failures and open attempts per address, with the oldest failure first so expired ones
 * leave from the front. Each successful try_begin() needs one finish(), or its attempt goes on
 * counting against the address.
 */
#include "join_limiter.h"

namespace velarin::signal {

void JoinLimiter::drop_old(Entry& entry, Clock::time_point now) const {
  while (!entry.failures.empty() && now - entry.failures.front() >= window_) entry.failures.pop_front();
}

bool JoinLimiter::try_begin(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[address];
  drop_old(entry, now);
  // With a limit of 5, three recent failures and two open attempts refuse a sixth, though those
  // two may still succeed.
  if (entry.failures.size() + entry.open >= max_failures_) return false;
  ++entry.open;
  return true;
}

void JoinLimiter::finish(const std::string& address, Clock::time_point now, bool failed) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  auto& entry = it->second;
  if (entry.open > 0) --entry.open;
  if (failed) entry.failures.push_back(now);
  drop_old(entry, now);
  if (entry.failures.empty() && entry.open == 0) entries_.erase(it);
}

void JoinLimiter::prune(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    drop_old(it->second, now);
    it = (it->second.failures.empty() && it->second.open == 0) ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace velarin::signal
