/*
 * Plays known tones into a PulseAudio server, measures them in captured blocks, and controls which
 * server the process talks to. TonePlayer feeds the server from its own thread, while next_frame
 * turns the queue's asynchronous read into a blocking one with a time limit; wait_for_sound and
 * samples_of build on the blocks it returns. PrivatePulseDaemon runs a server that can be frozen
 * or killed, and ScopedPulseServer directs clients to it through PULSE_SERVER. That variable
 * belongs to the whole process, so it has to be set before a player or capture connects.
 */
#include "tone.h"

#include "child_process.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>

namespace velarin::host::testing {

namespace asio = boost::asio;

Result<std::unique_ptr<TonePlayer>> TonePlayer::start(double left_hz, double right_hz, float amplitude) {
  pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr attr{};
  // For PulseAudio this value means that the server chooses. Only tlength is set to a size of its
  // own.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = 25 * 3840;  // 250 ms: a loaded machine must not starve the tone
  attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  // Connects on the caller's thread, so a failure can be returned as an error. After that the
  // playing thread owns the connection and frees it.
  pa_simple* simple = pa_simple_new(nullptr, "tone test", PA_STREAM_PLAYBACK, nullptr, "tone", &sample_format,
                                    nullptr, &attr, &error);
  if (!simple) return make_error(std::string("Failed to play a tone: ") + pa_strerror(error));
  std::unique_ptr<TonePlayer> player(new TonePlayer());
  // The thread keeps a pointer to stop_. This holds because the player lives on the heap, where
  // moving the unique_ptr does not move it, and its destructor joins the thread first.
  player->thread_ = std::thread([simple, left_hz, right_hz, amplitude, stop = &player->stop_] {
    std::vector<float> chunk(480 * 2);
    std::uint64_t n = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stop->load() && std::chrono::steady_clock::now() < until) {
      // n runs on across chunks, so the sine continues without a jump at chunk borders.
      // tone_breaks depends on that.
      for (std::size_t i = 0; i < 480; ++i, ++n) {
        const double t = static_cast<double>(n) / 48000.0;
        chunk[2 * i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * left_hz * t));
        chunk[2 * i + 1] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * right_hz * t));
      }
      int write_error = 0;
      // The write blocks while the server's buffer is full, which paces the loop without a sleep.
      // It fails when the server is gone, and the thread then ends.
      if (pa_simple_write(simple, chunk.data(), chunk.size() * sizeof(float), &write_error) < 0) break;
    }
    pa_simple_free(simple);
  });
  return player;
}

TonePlayer::~TonePlayer() {
  // The thread looks at the flag between chunks, so the join waits for the write in progress.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

double tone_amplitude(std::span<const float> interleaved, int channels, int channel, double rate, double hz) {
  const std::size_t n = interleaved.size() / channels;
  if (n == 0) return 0;
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s0 = interleaved[i * channels + channel] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // Over whole cycles a sine of amplitude A gives a magnitude of A * n / 2, hence the factor 2 /
  // n: 0.5 over 4800 frames gives 1200, and 2 * 1200 / 4800 = 0.5. Rounding can push a power near
  // zero below it, so it is clamped before the root.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

std::vector<float> samples_of(std::span<const AudioBlock> frames) {
  std::vector<float> out;
  for (const auto& frame : frames) {
    const std::size_t count = frame.data.size() / sizeof(float);
    const std::size_t at = out.size();
    out.resize(at + count);
    // Copies the bytes instead of casting the pointer, so the block's buffer needs no float
    // alignment. A block of 3840 bytes adds 960 floats.
    std::memcpy(out.data() + at, frame.data.data(), count * sizeof(float));
  }
  return out;
}

Result<std::unique_ptr<PrivatePulseDaemon>> PrivatePulseDaemon::start() {
  char pattern[] = "/tmp/velarin-pulse.XXXXXX";
  if (!mkdtemp(pattern)) return make_error("mkdtemp failed");
  // Created before anything else can fail: from here each early return runs the destructor, which
  // kills a started child and removes the directory.
  std::unique_ptr<PrivatePulseDaemon> daemon(new PrivatePulseDaemon());
  daemon->dir_ = pattern;
  daemon->server_ = "unix:" + daemon->dir_ + "/pulse/native";
  chmod(pattern, 0700);

  // With -n the default configuration is not loaded, so the null sink is the only sink and its
  // monitor the one recorded. An idle time of -1 keeps the daemon running without clients.
  std::vector<std::string> args{"pulseaudio",
                                "--daemonize=no",
                                "--exit-idle-time=-1",
                                "--system=false",
                                "-n",
                                "--load=module-null-sink sink_name=vsink rate=48000 channels=2",
                                "--load=module-native-protocol-unix",
                                "--log-target=file:" + daemon->dir_ + "/log"};
  // The runtime directory puts the socket under dir_, where server_ expects it. PULSE_SERVER is
  // removed so that a setting meant for clients does not reach the daemon.
  auto child = velarin::test::spawn_child(args, {.output = velarin::test::SpawnOptions::Output::inherited,
                                                 .input_pipe = false,
                                                 .env = {"XDG_RUNTIME_DIR=" + daemon->dir_},
                                                 .unset = {"PULSE_SERVER"}});
  if (!child) return make_error("Failed to run pulseaudio");
  daemon->pid_ = child->pid;
  const std::string socket = daemon->dir_ + "/pulse/native";
  // The socket file is the sign that the daemon accepts clients. It is polled for up to 100 * 50
  // ms = 5 s.
  for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!std::filesystem::exists(socket)) return make_error("Private PulseAudio did not start");
  return daemon;
}

void PrivatePulseDaemon::kill() {
  // Makes a second call harmless, as when the destructor follows an explicit kill. It also keeps
  // -1 away from ::kill, which would signal every process it may.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  // Reaps the child, so no zombie is left and the process is really gone when this returns.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void PrivatePulseDaemon::pause(bool paused) {
  if (pid_ > 0) ::kill(pid_, paused ? SIGSTOP : SIGCONT);
}

PrivatePulseDaemon::~PrivatePulseDaemon() {
  kill();
  std::error_code ignored;
  // The error_code overload does not throw for file system errors, which matters in a destructor.
  std::filesystem::remove_all(dir_, ignored);
}

ScopedPulseServer::ScopedPulseServer(const std::string& server) {
  if (const char* value = std::getenv("PULSE_SERVER")) {
    previous_ = value;
    // Tells a variable that was set but empty from one that was not set, so the destructor can
    // restore either state.
    had_previous_ = true;
  }
  setenv("PULSE_SERVER", server.c_str(), 1);
}

ScopedPulseServer::~ScopedPulseServer() {
  if (had_previous_) {
    setenv("PULSE_SERVER", previous_.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

NextFrame next_frame(AudioBlockQueue& queue, std::chrono::milliseconds timeout) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  asio::steady_timer timer(io, timeout);
  NextFrame out;
  bool done = false;
  // The handler runs on this call's own io_context, so it executes inside io.run() below and may
  // use the locals by reference.
  queue.async_next(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, AudioBlock frame) {
        out = NextFrame{ec, std::move(frame)};
        done = true;
        timer.cancel();
      })));
  timer.async_wait([&](boost::system::error_code ec) {
    // The timer may have expired just as a block arrived, too late for timer.cancel(). Checking
    // done keeps such a late expiry from cancelling a finished read.
    if (!ec && !done) cancel.emit(asio::cancellation_type::all);
  });
  // Returns once both handlers have run. After a timeout the cancelled read still completes, with
  // operation_aborted, and that is what the caller sees.
  io.run();
  return out;
}

bool wait_for_sound(AudioBlockQueue& queue, int max_blocks, std::chrono::milliseconds per_block) {
  for (int i = 0; i < max_blocks; ++i) {
    auto next = next_frame(queue, per_block);
    if (next.error) return false;
    const auto samples = samples_of(std::span(&next.frame, 1));
    for (float s : samples) {
      // 0.05 is a tenth of the default tone amplitude. The block that passes is consumed, so the
      // caller's next read gets the one after it.
      if (std::fabs(s) > 0.05f) return true;
    }
  }
  return false;
}

}  // namespace velarin::host::testing
