#pragma once
// Counts the session loops still running, so the process lets them say goodbye to the server before
// it ends.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace velarin::app::shell {

class SessionTracker {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void ended() {
    std::lock_guard lock(mutex_);
    if (running_ > 0) --running_;
    changed_.notify_all();
  }
  // False when some are still running after `limit`.
  bool wait_all_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
};

}  // namespace velarin::app::shell
