#pragma once
// The capture's own queue of blocks: the sound server's thread offers without ever waiting,
// one consumer awaits blocks on the asynchronous runtime.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "audio/audio_block.h"

namespace velarin::host {

class AudioBlockQueue {
 public:
  // Completes with the next block, with boost::asio::error::eof once the block stream has
  // ended and every queued block was taken, or with operation_aborted when cancelled.
  using NextSignature = void(boost::system::error_code, AudioBlock);

  explicit AudioBlockQueue(std::size_t capacity) : capacity_(capacity) {}
  AudioBlockQueue(const AudioBlockQueue&) = delete;
  AudioBlockQueue& operator=(const AudioBlockQueue&) = delete;
  ~AudioBlockQueue();

  // Never waits. False when the queue is full or the stream has ended: the block is dropped.
  bool try_offer(AudioBlock block);
  // Ends the block stream; blocks already queued are still delivered.
  void end();
  // Lets a new block stream begin after end().
  void reopen();
  bool ended() const;
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

  template <boost::asio::completion_token_for<NextSignature> Token>
  auto async_next(Token&& token) {
    return boost::asio::async_initiate<Token, NextSignature>(
        [this](auto handler) {
          // Taken from the concrete handler: the erased one's executor cannot promise to defer.
          boost::asio::any_io_executor work =
              boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
          initiate_next(Waiter{Handler(std::move(handler)), std::move(work)});
        },
        token);
  }

 private:
  using Handler = boost::asio::any_completion_handler<NextSignature>;
  // A waiting consumer keeps its executor's work counted, so its runtime does not run dry.
  struct Waiter {
    Handler handler;
    boost::asio::any_io_executor work;
  };
  void initiate_next(Waiter waiter);
  static void complete(Waiter waiter, boost::system::error_code ec, AudioBlock block, bool clear_slot = true);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<AudioBlock> blocks_;
  bool ended_ = false;
  std::optional<Waiter> waiter_;
};

}  // namespace velarin::host
