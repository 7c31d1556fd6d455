#include "audio/frame_queue.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

namespace velarin::host {

namespace asio = boost::asio;

FrameQueue::~FrameQueue() {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    waiter.swap(waiter_);
  }
  if (waiter) complete(std::move(*waiter), asio::error::eof, {});
}

void FrameQueue::complete(Waiter waiter, boost::system::error_code ec, AudioFrame frame, bool clear_slot) {
  // A cancellation handler must not clear the slot it is running from.
  if (clear_slot) asio::get_associated_cancellation_slot(waiter.handler).clear();
  // Never run the consumer inline: this may be the sound server's thread or a cancellation.
  auto executor = asio::require(waiter.work, asio::execution::blocking.never);
  asio::post(executor, [waiter = std::move(waiter), ec, frame = std::move(frame)]() mutable {
    std::move(waiter.handler)(ec, std::move(frame));
  });
}

bool FrameQueue::try_offer(AudioFrame frame) {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    if (!waiter_) {
      if (frames_.size() >= capacity_) return false;
      frames_.push_back(std::move(frame));
      return true;
    }
    waiter.swap(waiter_);
  }
  complete(std::move(*waiter), {}, std::move(frame));
  return true;
}

void FrameQueue::end() {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (frames_.empty()) waiter.swap(waiter_);
  }
  if (waiter) complete(std::move(*waiter), asio::error::eof, {});
}

void FrameQueue::reopen() {
  std::lock_guard lock(mutex_);
  ended_ = false;
}

bool FrameQueue::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

void FrameQueue::initiate_next(Waiter waiter) {
  std::unique_lock lock(mutex_);
  if (!frames_.empty()) {
    AudioFrame frame = std::move(frames_.front());
    frames_.pop_front();
    lock.unlock();
    complete(std::move(waiter), {}, std::move(frame));
    return;
  }
  if (ended_) {
    lock.unlock();
    complete(std::move(waiter), asio::error::eof, {});
    return;
  }
  if (waiter_) {  // one consumer only; a second waiter is a caller's fault, not a crash
    lock.unlock();
    complete(std::move(waiter), asio::error::in_progress, {});
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(waiter.handler);
  if (slot.is_connected()) {
    slot.assign([this](asio::cancellation_type) {
      std::optional<Waiter> waiter;
      {
        std::lock_guard lock(mutex_);
        waiter.swap(waiter_);
      }
      if (waiter) complete(std::move(*waiter), asio::error::operation_aborted, {}, false);
    });
  }
  waiter_.emplace(std::move(waiter));
}

}  // namespace velarin::host
