#pragma once
// System audio capture: records what the computer plays (the default output's monitor) and
// hands it over in whole 10 ms blocks on a queue of 32 that never holds up the sound server: while the
// queue is full, what follows waits in the server's record buffer (audio/block_reader.h).
//
// The program's own sound: a PulseAudio monitor carries the sink's finished mix, and the server
// cannot leave one client's streams out of it. What holds on Linux is that the host itself
// plays nothing; sound played by pages in the embedded webview (a separate web process) or any
// other program reaches the monitor and is captured. Our recording stream never feeds back.

#include <chrono>
#include <cstdint>
#include <memory>

#include <velarin/shared/result.h>

#include "audio/block_queue.h"

namespace velarin::host {

class AudioCapture {
 public:
  static constexpr std::size_t kQueueCapacity = 32;
  static constexpr std::chrono::milliseconds kStartTimeout{5000};

  // Creates the queue, the counter and the flag; talks to no server. Never fails today, but
  // callers handle an error.
  static Result<AudioCapture> create(std::uint32_t sample_rate, std::uint16_t channels);

  AudioCapture(AudioCapture&&) noexcept;
  AudioCapture& operator=(AudioCapture&&) noexcept;
  ~AudioCapture();  // stops, then ends the block stream for the consumer

  // Blocks until the sound server has opened the monitor, at most the start time-out.
  // A no-op while capturing; after the server went away it starts a fresh stream.
  Status start();
  // Idempotent; the block counter keeps its value for a later start.
  void stop();

  bool is_running() const;
  std::uint64_t samples_delivered() const;
  std::uint32_t sample_rate() const;
  std::uint16_t channels() const;

  // The consumer's end. Blocks end (eof) when the sound server goes away or the capture is
  // dropped, after the queued ones were taken.
  std::shared_ptr<AudioBlockQueue> blocks() const;

  void set_start_timeout(std::chrono::milliseconds timeout);

  // Process-wide, for benchmarks that compare against the first reading: captures started from now on
  // drop blocks that find the queue full instead of leaving them with the sound server.
  static void use_dropping_reader_for_comparison(bool enabled);

 private:
  struct State;
  explicit AudioCapture(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velarin::host
