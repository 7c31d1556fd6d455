#pragma once
// Bounded queues between the streaming tasks: sending waits while the queue is full, the receiver
// sees the end once every sender is gone and the queue is drained, and closing the queue from the
// receiving side (or the owner) makes every waiting and later send fail at once.
//
// Asio's concurrent_channel does not fit these rules: closing it drops the buffered items and
// leaves senders that wait on a full channel parked for good. This queue keeps the items in a
// deque under a mutex and parks waiting coroutines as completion handlers, resumed by posting to
// their own executors (never inline under the mutex).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velarin::host {

namespace detail {

// A parked coroutine: its handler plus an executor that keeps its context's work count up, so a
// runtime or pool does not run dry while somebody waits on a queue or a lock.
template <class Signature>
struct ParkedHandler {
  boost::asio::any_completion_handler<Signature> handler;
  boost::asio::any_io_executor work;

  template <class... Args>
  void resume(Args&&... args) && {
    // `work` is the handler's own executor (taken before type erasure), so this resumes it there.
    boost::asio::post(work, boost::asio::append(std::move(handler), std::forward<Args>(args)...));
  }
};

template <class Signature, class Handler>
ParkedHandler<Signature> park(Handler&& handler, const boost::asio::any_io_executor& fallback) {
  auto executor = boost::asio::get_associated_executor(handler, fallback);
  boost::asio::any_io_executor work = boost::asio::prefer(boost::asio::any_io_executor(executor),
                                                          boost::asio::execution::outstanding_work.tracked);
  return {std::forward<Handler>(handler), std::move(work)};
}

}  // namespace detail

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Completes with true once the value is queued, false when the queue is (or gets) closed.
  boost::asio::awaitable<bool> send(T value) {
    auto fallback = co_await boost::asio::this_coro::executor;
    // Named, not written inside the co_await expression: GCC 12 destroys such temporaries twice.
    auto initiation = [this, fallback](auto handler, T v) {
      std::unique_lock lock(mutex_);
      if (closed_) {
        lock.unlock();
        detail::park<void(bool)>(std::move(handler), fallback).resume(false);
        return;
      }
      if (!receivers_.empty()) {
        auto receiver = std::move(receivers_.front());
        receivers_.pop_front();
        lock.unlock();
        std::move(receiver).resume(std::optional<T>(std::move(v)));
        detail::park<void(bool)>(std::move(handler), fallback).resume(true);
        return;
      }
      if (items_.size() < capacity_) {
        items_.push_back(std::move(v));
        lock.unlock();
        detail::park<void(bool)>(std::move(handler), fallback).resume(true);
        return;
      }
      senders_waiting_.push_back({std::move(v), detail::park<void(bool)>(std::move(handler), fallback)});
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        std::move(initiation), boost::asio::use_awaitable, std::move(value));
  }

  // Completes with the next value, or nothing once the queue is closed, or drained with no sender left.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto fallback = co_await boost::asio::this_coro::executor;
    auto initiation = [this, fallback](auto handler) {
      std::unique_lock lock(mutex_);
      std::optional<T> value = take_locked();
      if (value || closed_ || senders_ == 0) {
        std::optional<detail::ParkedHandler<void(bool)>> admitted = admit_waiting_sender_locked();
        lock.unlock();
        if (admitted) std::move(*admitted).resume(true);
        detail::park<void(std::optional<T>)>(std::move(handler), fallback).resume(std::move(value));
        return;
      }
      receivers_.push_back(detail::park<void(std::optional<T>)>(std::move(handler), fallback));
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(std::optional<T>)>(std::move(initiation),
                                                                           boost::asio::use_awaitable);
  }

  // Never waits: a queued value, or nothing when the queue is empty or closed.
  std::optional<T> try_receive() {
    std::unique_lock lock(mutex_);
    std::optional<T> value = take_locked();
    std::optional<detail::ParkedHandler<void(bool)>> admitted = admit_waiting_sender_locked();
    lock.unlock();
    if (admitted) std::move(*admitted).resume(true);
    return value;
  }

  // Closes the queue: queued values are dropped, every waiting sender completes with false,
  // every waiting receiver with nothing.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    std::deque<T> dropped = std::move(items_);
    items_.clear();
    auto senders = std::move(senders_waiting_);
    senders_waiting_.clear();
    auto receivers = std::move(receivers_);
    receivers_.clear();
    lock.unlock();
    for (auto& s : senders) std::move(s.handler).resume(false);
    for (auto& r : receivers) std::move(r).resume(std::optional<T>());
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  // The last sender leaving ends the receivers' wait: the queue is empty whenever one waits.
  void remove_sender() {
    std::unique_lock lock(mutex_);
    if (--senders_ != 0) return;
    auto receivers = std::move(receivers_);
    receivers_.clear();
    lock.unlock();
    for (auto& r : receivers) std::move(r).resume(std::optional<T>());
  }

 private:
  struct WaitingSender {
    T value;
    detail::ParkedHandler<void(bool)> handler;
  };

  std::optional<T> take_locked() {
    if (closed_ || items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    return value;
  }

  // A slot became free: the longest-waiting sender's value moves in and that sender completes.
  std::optional<detail::ParkedHandler<void(bool)>> admit_waiting_sender_locked() {
    if (closed_ || senders_waiting_.empty() || items_.size() >= capacity_) return std::nullopt;
    WaitingSender waiting = std::move(senders_waiting_.front());
    senders_waiting_.pop_front();
    items_.push_back(std::move(waiting.value));
    return std::move(waiting.handler);
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::deque<WaitingSender> senders_waiting_;
  std::deque<detail::ParkedHandler<void(std::optional<T>)>> receivers_;
  std::size_t senders_ = 0;
  bool closed_ = false;
};

// Sending end: copies count as further senders; when the last one is gone the receiver sees the end.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<BoundedQueue<T>> queue) : queue_(std::move(queue)) {
    if (queue_) queue_->add_sender();
  }
  QueueSender(const QueueSender& other) : QueueSender(other.queue_) {}
  QueueSender(QueueSender&& other) noexcept : queue_(std::move(other.queue_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // Waits while the queue is full; false when the queue is closed (the value is dropped).
  boost::asio::awaitable<bool> send(T value) const {
    if (!queue_) co_return false;
    co_return co_await queue_->send(std::move(value));
  }
  bool is_closed() const { return !queue_ || queue_->is_closed(); }
  void reset() {
    if (queue_) queue_->remove_sender();
    queue_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(queue_); }

 private:
  std::shared_ptr<BoundedQueue<T>> queue_;
};

// Receiving end (one per queue). Dropping it closes the queue, so senders stop waiting.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<BoundedQueue<T>> queue) : queue_(std::move(queue)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  boost::asio::awaitable<std::optional<T>> receive() const {
    if (!queue_) co_return std::nullopt;
    co_return co_await queue_->receive();
  }
  std::optional<T> try_receive() const { return queue_ ? queue_->try_receive() : std::nullopt; }
  void close() {
    if (queue_) queue_->close();
  }

 private:
  std::shared_ptr<BoundedQueue<T>> queue_;
};

template <class T>
struct QueueEnds {
  QueueSender<T> sender;
  QueueReceiver<T> receiver;
  std::shared_ptr<BoundedQueue<T>> queue;  // for its owner: close() reaches senders and receiver alike
};

template <class T>
QueueEnds<T> make_queue(std::size_t capacity) {
  auto queue = std::make_shared<BoundedQueue<T>>(capacity);
  return {QueueSender<T>(queue), QueueReceiver<T>(queue), queue};
}

}  // namespace velarin::host
