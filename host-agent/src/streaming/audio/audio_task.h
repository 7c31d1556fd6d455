#pragma once
// The audio task: creates and starts the system audio capture, forwards every block into the audio
// queue, and restarts the capture when its block stream ends or stalls. Failed starts are retried
// after 1, 2, 4 and 8 s (doubling, at most 30 s); the fifth failure in a row gives up.
//
// Stall rule: a running capture that delivers no block for 5 s (the sound server stopped feeding
// the monitor without closing the stream) is logged "Audio capture stalled, restarting" and takes
// the ended-stream path: stopped, counted as a failed attempt, restarted after the retry delay.
// The wait counts only time spent waiting for the capture, not time spent waiting on a full audio
// queue. PulseAudio's monitor hands over its first block within 2 s even when nothing plays, so a
// healthy capture never trips it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

#include "audio/audio_block.h"
#include "concurrency/queues.h"

namespace velarin::host {

// A wait that may be cancelled; tests pass one that runs the schedule in milliseconds.
using AudioSleep = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

struct AudioTaskParams {
  QueueSender<AudioBlock> audio;
  boost::asio::any_io_executor blocking;  // capture creation, start and stop run here
  AudioSleep sleep;                       // empty: a steady timer on the task's executor
  std::chrono::nanoseconds stall_timeout = std::chrono::seconds(5);
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  int attempt_limit = 5;
};

// Spawn it on a strand (or a one-thread context): its waits run concurrent branches that must not
// run on two threads at once.
boost::asio::awaitable<void> run_audio_task(AudioTaskParams params);

}  // namespace velarin::host
