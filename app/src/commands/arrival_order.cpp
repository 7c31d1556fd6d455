#include "commands/arrival_order.h"

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <set>

namespace velarin::app {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct ArrivalOrder::Line {
  std::mutex mutex;
  std::uint64_t next = 0;                                    // the number the next place gets
  std::uint64_t front = 0;                                   // the earliest place not yet left
  std::set<std::uint64_t> left_early;                        // left while places before them were not
  std::map<std::uint64_t, std::shared_ptr<Signal>> waiting;  // by number; woken on reaching the front

  void leave(std::uint64_t number) {
    std::lock_guard lock(mutex);
    if (number != front) {
      left_early.insert(number);
      waiting.erase(number);  // a wait that was abandoned
      return;
    }
    ++front;
    while (left_early.erase(front) > 0) ++front;
    if (auto it = waiting.find(front); it != waiting.end()) {
      it->second->try_send(boost::system::error_code{});
      waiting.erase(it);
    }
  }
};

ArrivalOrder::ArrivalOrder() : line_(std::make_shared<Line>()) {}

ArrivalOrder::Place ArrivalOrder::take() {
  std::lock_guard lock(line_->mutex);
  return Place(line_, line_->next++);
}

ArrivalOrder::Place::Place(Place&& other) noexcept : line_(std::move(other.line_)), number_(other.number_) {}

ArrivalOrder::Place& ArrivalOrder::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    leave();
    line_ = std::move(other.line_);
    number_ = other.number_;
  }
  return *this;
}

void ArrivalOrder::Place::leave() {
  if (auto line = std::move(line_)) line->leave(number_);
}

asio::awaitable<void> ArrivalOrder::Place::reached() {
  if (!line_) co_return;
  // A signal with room for one: a wake-up sent before the wait starts is kept.
  auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(line_->mutex);
    if (line_->front == number_) co_return;
    line_->waiting.emplace(number_, signal);
  }
  auto woken = signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  co_await std::move(woken);
}

}  // namespace velarin::app
