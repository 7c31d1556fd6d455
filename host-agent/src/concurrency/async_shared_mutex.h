#pragma once
// A reader/writer lock for coroutines: waiting for it suspends the coroutine instead of blocking
// its thread, so a writer waiting for the frame distributor to finish a frame does not hold up a
// runtime thread. Waiters are served in arrival order (a queued writer is not starved by a stream
// of readers); consecutive readers at the head of the line enter together.

#include "concurrency/queues.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace velarin::host {

class AsyncSharedMutex {
 public:
  AsyncSharedMutex() = default;
  AsyncSharedMutex(const AsyncSharedMutex&) = delete;
  AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

  boost::asio::awaitable<void> lock() { return acquire(true); }
  boost::asio::awaitable<void> lock_shared() { return acquire(false); }
  bool try_lock();
  bool try_lock_shared();
  void unlock();
  void unlock_shared();

 private:
  struct Waiter {
    bool exclusive;
    detail::ParkedHandler<void()> handler;
  };
  boost::asio::awaitable<void> acquire(bool exclusive);
  bool can_enter_locked(bool exclusive) const;
  std::deque<detail::ParkedHandler<void()>> admit_locked();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// Owns one shared or exclusive hold of an AsyncSharedMutex and releases it on destruction.
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  AsyncLockGuard(AsyncSharedMutex& mutex, bool exclusive) : mutex_(&mutex), exclusive_(exclusive) {}
  AsyncLockGuard(AsyncLockGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)), exclusive_(other.exclusive_) {}
  AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      mutex_ = std::exchange(other.mutex_, nullptr);
      exclusive_ = other.exclusive_;
    }
    return *this;
  }
  ~AsyncLockGuard() { release(); }
  void release() {
    if (!mutex_) return;
    if (exclusive_)
      mutex_->unlock();
    else
      mutex_->unlock_shared();
    mutex_ = nullptr;
  }
  bool owns_lock() const { return mutex_ != nullptr; }

 private:
  AsyncSharedMutex* mutex_ = nullptr;
  bool exclusive_ = false;
};

inline boost::asio::awaitable<AsyncLockGuard> read_lock(AsyncSharedMutex& mutex) {
  co_await mutex.lock_shared();
  co_return AsyncLockGuard(mutex, false);
}
inline boost::asio::awaitable<AsyncLockGuard> write_lock(AsyncSharedMutex& mutex) {
  co_await mutex.lock();
  co_return AsyncLockGuard(mutex, true);
}

}  // namespace velarin::host
