/*
 * Grants the lock by updating readers_ and writer_ under mutex_ on the waiter's behalf, so a
 * coroutine that wakes from acquire already holds it and checks nothing again. An acquisition
 * either enters at once or joins waiters_, and both unlock methods pass the freed lock to the head
 * of that line through admit_locked. Handlers are resumed after mutex_ is released.
 */
#include "concurrency/async_shared_mutex.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velarin::host {

namespace asio = boost::asio;

bool AsyncSharedMutex::can_enter_locked(bool exclusive) const {
  if (writer_) return false;
  return exclusive ? readers_ == 0 : true;
}

asio::awaitable<void> AsyncSharedMutex::acquire(bool exclusive) {
  auto fallback = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(mutex_);
    // The line must be empty too: with a reader inside and a writer waiting, a new reader would
    // otherwise slip past the writer.
    if (waiters_.empty() && can_enter_locked(exclusive)) {
      if (exclusive)
        writer_ = true;
      else
        ++readers_;
      co_return;
    }
  }
  // Named, not written inside the co_await expression: GCC 12 destroys such temporaries twice.
  auto initiation = [this, exclusive, fallback](auto handler) {
    std::unique_lock lock(mutex_);
    waiters_.push_back({exclusive, detail::park<void()>(std::move(handler), fallback)});
    // The holder may have left between the fast path and here.
    auto admitted = admit_locked();
    lock.unlock();
    for (auto& h : admitted) std::move(h).resume();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                       asio::use_awaitable);
}

bool AsyncSharedMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || !can_enter_locked(true)) return false;
  writer_ = true;
  return true;
}

bool AsyncSharedMutex::try_lock_shared() {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || !can_enter_locked(false)) return false;
  ++readers_;
  return true;
}

void AsyncSharedMutex::unlock() {
  std::unique_lock lock(mutex_);
  writer_ = false;
  auto admitted = admit_locked();
  lock.unlock();
  for (auto& h : admitted) std::move(h).resume();
}

void AsyncSharedMutex::unlock_shared() {
  std::unique_lock lock(mutex_);
  // readers_ is unsigned, so decrementing it at zero would wrap to a huge count and keep writers
  // out.
  if (readers_ > 0) --readers_;
  auto admitted = admit_locked();
  lock.unlock();
  for (auto& h : admitted) std::move(h).resume();
}

std::deque<detail::ParkedHandler<void()>> AsyncSharedMutex::admit_locked() {
  std::deque<detail::ParkedHandler<void()>> admitted;
  // With the lock free and reader, reader, writer, reader waiting, this admits two readers, leaves
  // readers_ at 2 and stops at the writer; the last reader stays behind it.
  while (!waiters_.empty() && can_enter_locked(waiters_.front().exclusive)) {
    Waiter waiter = std::move(waiters_.front());
    waiters_.pop_front();
    if (waiter.exclusive) {
      writer_ = true;
      admitted.push_back(std::move(waiter.handler));
      break;
    }
    ++readers_;
    admitted.push_back(std::move(waiter.handler));
  }
  return admitted;
}

}  // namespace velarin::host
