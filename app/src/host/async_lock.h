#pragma once
// An asynchronous lock: waiting for it suspends the task, not the thread. First come, first served.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace velarin::app::host {

class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    AsyncLock* lock_;
  };

  template <class Executor>
  explicit AsyncLock(const Executor& executor) : slot_(executor, 1) {}

  // A held slot in a channel of capacity one is the lock; a closed channel can only come from
  // destruction, so its error is not reported separately.
  boost::asio::awaitable<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{},
                              boost::asio::experimental::as_tuple(boost::asio::use_awaitable));
    co_return Guard(this);
  }

 private:
  void unlock() { slot_.try_receive([](boost::system::error_code) {}); }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace velarin::app::host
