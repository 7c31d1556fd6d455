#pragma once
// Test helpers around real PulseAudio: a tone played into the default sink, a private daemon a
// test may kill, tone detection, and a bounded wait for the next captured block.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <velarin/shared/result.h>
#include <boost/system/error_code.hpp>

#include "audio/audio_block.h"
#include "audio/block_queue.h"

namespace velarin::host::testing {

// Plays float32 stereo 48 kHz, `left_hz` on the left channel and `right_hz` on the right, into
// the default sink of the server PULSE_SERVER names, until destroyed (at most a minute).
class TonePlayer {
 public:
  static Result<std::unique_ptr<TonePlayer>> start(double left_hz, double right_hz, float amplitude = 0.5f);
  ~TonePlayer();

 private:
  TonePlayer() = default;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Amplitude of `hz` on one channel of interleaved float32 samples (Goertzel).
double tone_amplitude(std::span<const float> interleaved, int channels, int channel, double rate, double hz);

// Concatenates blocks' float samples.
std::vector<float> samples_of(std::span<const AudioBlock> frames);

// A PulseAudio daemon of the test's own (own runtime dir, 48 kHz null sink "vsink").
class PrivatePulseDaemon {
 public:
  static Result<std::unique_ptr<PrivatePulseDaemon>> start();
  ~PrivatePulseDaemon();
  const std::string& server() const { return server_; }
  pid_t pid() const { return pid_; }
  void kill();              // SIGKILL, as a crash would
  void pause(bool paused);  // SIGSTOP / SIGCONT: a server that answers nothing

 private:
  PrivatePulseDaemon() = default;
  std::string dir_;
  std::string server_;
  pid_t pid_ = -1;
};

// Points this process's clients at `server` while alive.
class ScopedPulseServer {
 public:
  explicit ScopedPulseServer(const std::string& server);
  ~ScopedPulseServer();

 private:
  std::string previous_;
  bool had_previous_ = false;
};

struct NextFrame {
  boost::system::error_code error;  // eof: stream ended; operation_aborted: nothing in time
  AudioBlock frame;
};
NextFrame next_frame(AudioBlockQueue& queue, std::chrono::milliseconds timeout);

// Reads blocks until one carries sound (bounded by `max_blocks`); nullopt when none did.
bool wait_for_sound(AudioBlockQueue& queue, int max_blocks, std::chrono::milliseconds per_block);

}  // namespace velarin::host::testing
