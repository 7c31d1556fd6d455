#include "streaming/audio/audio_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>

#include "audio/audio_capture.h"
#include "concurrency/blocking.h"
#include "concurrency/task_end.h"
#include "streaming/audio/audio_pipeline.h"
#include "streaming/duration_text.h"
#include "streaming/streaming_log.h"

namespace velarin::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kFirstRetryDelay = 1s;
constexpr std::chrono::nanoseconds kMaxRetryDelay = 30s;
constexpr std::chrono::milliseconds kClosedPoll = 100ms;

asio::awaitable<void> timer_sleep(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Temporaries are never written inside a co_await expression here: GCC 12 destroys them twice.

// The audio queue has no signal for its closing besides a failed send, and the task may be
// waiting on the capture or a retry delay: look now and then.
asio::awaitable<void> until_closed(const QueueSender<AudioBlock>& audio) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!audio.is_closed()) {
    timer.expires_after(kClosedPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

enum class Forwarding { queue_closed, stream_ended, stalled };

asio::awaitable<Forwarding> forward_blocks(AudioBlockQueue& blocks, const AudioTaskParams& params,
                                           const AudioSleep& sleep) {
  for (;;) {
    auto block_arrives = blocks.async_next(asio::as_tuple(asio::use_awaitable));
    auto stall = sleep(params.stall_timeout);
    auto closed = until_closed(params.audio);
    auto first = std::move(block_arrives) || std::move(stall) || std::move(closed);
    auto next = co_await std::move(first);
    if (next.index() == 1) co_return Forwarding::stalled;
    if (next.index() == 2) co_return Forwarding::queue_closed;
    auto& [error, block] = std::get<0>(next);
    if (error) co_return Forwarding::stream_ended;
    auto forwarding = params.audio.send(std::move(block));
    if (!co_await std::move(forwarding)) co_return Forwarding::queue_closed;
  }
}

}  // namespace

asio::awaitable<void> run_audio_task(AudioTaskParams params) {
  const AudioSleep sleep = params.sleep ? params.sleep : AudioSleep(timer_sleep);
  // The blocking pool must outlive this task: its owner waits for the pool's work to run out.
  const asio::any_io_executor keep_pool =
      asio::prefer(params.blocking, asio::execution::outstanding_work.tracked);
  (void)keep_pool;
  int attempts = 0;
  std::chrono::nanoseconds retry_delay = kFirstRetryDelay;

  while (!params.audio.is_closed()) {
    bool stream_ended = false;
    auto create = [&params] { return AudioCapture::create(params.sample_rate, params.channels); };
    auto created = co_await run_blocking(params.blocking, std::move(create));
    if (!created) {
      streaming_log.error("Failed to create audio capture: {}", created.message());
    } else {
      // Shared so that stopping and dropping it can happen on the blocking pool.
      auto capture = std::make_shared<AudioCapture>(std::move(*created));
      auto start = [capture] { return capture->start(); };
      Status started = co_await run_blocking(params.blocking, std::move(start));
      if (!started) {
        streaming_log.error("Failed to start audio capture: {}", started.message());
      } else {
        streaming_log.info("Audio capture started");
        attempts = 0;
        retry_delay = kFirstRetryDelay;
        const auto blocks = capture->blocks();
        auto forwarding = forward_blocks(*blocks, params, sleep);
        const Forwarding outcome = co_await std::move(forwarding);
        if (outcome == Forwarding::queue_closed) {
          streaming_log.warn("Audio channel closed, stopping audio capture");
        }
        auto stop = [capture = std::move(capture)]() mutable {
          capture->stop();
          capture.reset();
          return true;
        };
        co_await run_blocking(params.blocking, std::move(stop));
        if (outcome == Forwarding::queue_closed) co_return;
        if (outcome == Forwarding::stream_ended) {
          streaming_log.warn("Audio capture ended, attempting restart");
        } else {
          streaming_log.warn("Audio capture stalled, restarting");
        }
        stream_ended = true;
      }
    }

    ++attempts;
    if (attempts >= params.attempt_limit) {
      streaming_log.error("Audio capture failed {} times, giving up", attempts);
      co_return;
    }
    if (!stream_ended) streaming_log.warn("Will retry audio capture in {}", duration_text(retry_delay));
    auto delay = sleep(retry_delay);
    auto closed = until_closed(params.audio);
    auto first = std::move(delay) || std::move(closed);
    auto waited = co_await std::move(first);
    if (waited.index() == 1) co_return;
    retry_delay = std::min(retry_delay * 2, kMaxRetryDelay);
  }
}

void start_audio_task(const boost::asio::any_io_executor& blocking, QueueSender<AudioBlock> audio) {
  AudioTaskParams params;
  params.audio = std::move(audio);
  params.blocking = blocking;
  // On the manager's own pool: the manager's destructor waits for this task, and the runtime may
  // no longer be running by then (or may be the very thread that waits). On a strand of it: each
  // wait races a block, a stall timer and the closed-queue poll as three branches that cancel one
  // another, and on a bare pool the winner's cancellation could reach a branch that another thread
  // is still starting. On the strand no two continuations of this task ever run at once.
  boost::asio::co_spawn(boost::asio::make_strand(blocking), run_audio_task(std::move(params)),
                        [](std::exception_ptr e) { log_task_end(streaming_log, "Audio task", e); });
}

}  // namespace velarin::host
