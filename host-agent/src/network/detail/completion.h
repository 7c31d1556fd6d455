#pragma once
// Private to the network module: a result that a stack callback delivers to a waiting caller. Shared, so
// a callback that comes after the caller gave up still has somewhere to write.

#include "velarin/shared/result.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velarin::host::stack {

template <class T>
class Completion {
 public:
  static std::shared_ptr<Completion> make() { return std::make_shared<Completion>(); }

  void set(Result<T> result) {
    {
      std::lock_guard lock(mutex_);
      if (result_) return;  // first answer wins
      result_.emplace(std::move(result));
    }
    ready_.notify_all();
  }

  Result<T> wait(std::chrono::milliseconds timeout, const std::string& what) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return result_.has_value(); })) {
      return make_error("Timed out waiting for the WebRTC stack to " + what);
    }
    return std::move(*result_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<T>> result_;
};

}  // namespace velarin::host::stack
