/*
 * Passes blocks from a producer to one asynchronous consumer: straight to a waiting consumer if
 * there is one, otherwise into a bounded deque. One mutex guards the deque, the ended flag and the
 * waiter. Offer, end, cancellation and destruction swap the waiter out under that mutex and
 * complete it after unlocking, so whoever gets it first is the one to complete it.
 */
#include "audio/block_queue.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

namespace velarin::host {

namespace asio = boost::asio;

AudioBlockQueue::~AudioBlockQueue() {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    waiter.swap(waiter_);
  }
  if (waiter) complete(std::move(*waiter), asio::error::eof, {});
}

void AudioBlockQueue::complete(Waiter waiter, boost::system::error_code ec, AudioBlock block,
                               bool clear_slot) {
  // A cancellation handler must not clear the slot it is running from.
  if (clear_slot) asio::get_associated_cancellation_slot(waiter.handler).clear();
  // Never run the consumer inline: this may be the sound server's thread or a cancellation.
  auto executor = asio::require(waiter.work, asio::execution::blocking.never);
  // The waiter travels inside the posted function, so its tracked work keeps the runtime from
  // running dry until the handler is called.
  asio::post(executor, [waiter = std::move(waiter), ec, block = std::move(block)]() mutable {
    std::move(waiter.handler)(ec, std::move(block));
  });
}

bool AudioBlockQueue::try_offer(AudioBlock block) {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    // A waiter is stored only while the deque is empty, so handing it the block directly cannot
    // overtake queued ones. With a capacity of 32, the 33rd unread block is refused.
    if (!waiter_) {
      if (blocks_.size() >= capacity_) return false;
      blocks_.push_back(std::move(block));
      return true;
    }
    waiter.swap(waiter_);
  }
  complete(std::move(*waiter), {}, std::move(block));
  return true;
}

void AudioBlockQueue::end() {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (blocks_.empty()) waiter.swap(waiter_);
  }
  if (waiter) complete(std::move(*waiter), asio::error::eof, {});
}

// Blocks still queued from the ended stream stay and are delivered ahead of new ones.
void AudioBlockQueue::reopen() {
  std::lock_guard lock(mutex_);
  ended_ = false;
}

bool AudioBlockQueue::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::size_t AudioBlockQueue::size() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

void AudioBlockQueue::initiate_next(Waiter waiter) {
  std::unique_lock lock(mutex_);
  // Checked before the ended flag, so eof comes after the last queued block.
  if (!blocks_.empty()) {
    AudioBlock block = std::move(blocks_.front());
    blocks_.pop_front();
    lock.unlock();
    complete(std::move(waiter), {}, std::move(block));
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
    // Cancelling from another thread blocks on the mutex until the waiter is stored below. If a
    // block or the end took the waiter first, this does nothing.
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
