// Gaps in the collaborators' audio timeline on a busy machine (a benchmark, not a test).
//   scripts/with-services build/bench/audio_gap_bench [seconds per run, default 60] [stress-ng cpu workers,
//   default 4] [--video]
//
// A counting signal is played into the default sink: every sample frame carries its own number (left
// channel the low 14 bits, right channel the next 14, in steps of four 16-bit quanta so the sink's
// conversion cannot blur them). The real streaming manager captures the output monitor and streams
// audio (with --video also 30 frames/s of a synthetic 1280x720 window) to 4 in-process collaborators,
// while stress-ng keeps every core busy. Each collaborator checks every audio packet against the previous
// one:
//   timeline gap: first_sample is not the previous first_sample + sample_frames (what a listener hears
//                 as a jump; samples our capture counted but never sent);
//   signal gap:   the first frame's number is not the previous packet's last + 1 (samples lost anywhere
//                 between the player and the collaborator, including before our capture counted them).
// It runs twice in one process, with the capture's old reading (blocks dropped when the capture's queue
// is full) and with the current one (the sound server holds what the queue cannot take), and prints both.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_capture.h"
#include "child_process.h"
#include "manager_session.h"
#include "streaming/manager.h"
#include "streaming/packets/packet_reader.h"
#include "testing/answering_peer.h"

namespace asio = boost::asio;
using namespace velarin;
using namespace velarin::host;
using namespace std::chrono_literals;
using velarin::bench::Runtime;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kCounterBits = 14;
constexpr std::uint32_t kCounterMask = (1u << kCounterBits) - 1;
constexpr std::uint32_t kFullMask = (1u << (2 * kCounterBits)) - 1;

float encode(std::uint32_t digit) {
  return (static_cast<float>(digit) * 4.0f - 32768.0f) / 32768.0f;
}
std::uint32_t decode(float sample) {
  const long q = std::clamp(std::lround(sample * 32768.0f), -32768L, 32767L) + 32768;
  return static_cast<std::uint32_t>((q + 2) / 4) & kCounterMask;
}
std::uint32_t frame_number(const float* frame) {
  return decode(frame[0]) | (decode(frame[1]) << kCounterBits);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Plays the counting signal with two seconds queued in the server, so that a starved player never
// leaves the sink without it.
class CountingPlayer {
 public:
  CountingPlayer() {
    thread_ = std::thread([this] { run(); });
  }
  ~CountingPlayer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = kRate * 2 * 8;
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "audio gap bench", PA_STREAM_PLAYBACK, nullptr, "count", &spec,
                                 nullptr, &attr, &error);
    if (!s) {
      std::fprintf(stderr, "player: %s\n", pa_strerror(error));
      return;
    }
    std::vector<float> chunk(480 * 2);
    for (std::uint32_t n = 0; !stop_;) {
      for (std::size_t i = 0; i < 480; ++i, ++n) {
        chunk[2 * i] = encode(n & kCounterMask);
        chunk[2 * i + 1] = encode((n >> kCounterBits) & kCounterMask);
      }
      if (pa_simple_write(s, chunk.data(), chunk.size() * sizeof(float), &error) < 0) break;
    }
    pa_simple_free(s);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One collaborator's view of the audio timeline.
struct Listener {
  std::mutex mutex;
  bool counting = false;  // the measured stretch is running
  bool signal = false;    // the counting signal has reached the monitor
  std::uint64_t next_first = 0;
  std::uint32_t next_number = 0;
  std::uint64_t packets = 0, timeline_gaps = 0, timeline_lost = 0, timeline_max = 0;
  std::uint64_t signal_gaps = 0, signal_lost = 0, signal_max = 0;
  std::vector<std::uint64_t> gap_positions;  // first_sample where the timeline jumped

  void on_message(std::span<const std::uint8_t> bytes) {
    const host::MediaPacket packet = host::read_media_packet(bytes);
    const auto* block = std::get_if<host::AudioPacket>(&packet);
    if (!block) return;
    const std::uint64_t first = block->first_sample;
    const std::uint32_t frames = block->frames;
    const std::size_t payload = block->payload.size();
    if (block->channels != 2 || frames == 0 || payload != std::size_t{frames} * 8) return;
    std::vector<float> samples(frames * 2);
    std::memcpy(samples.data(), block->payload.data(), payload);
    const std::uint32_t head = frame_number(&samples[0]);
    const std::uint32_t tail = frame_number(&samples[(frames - 1) * 2]);
    const bool whole_count = ((tail - head) & kFullMask) == frames - 1;

    std::lock_guard lock(mutex);
    if (!signal) {
      if (!whole_count) return;  // silence before the player's first samples arrive
      signal = true;
    } else if (counting) {
      ++packets;
      if (first != next_first) {
        const std::uint64_t lost = first > next_first ? first - next_first : 0;
        ++timeline_gaps;
        timeline_lost += lost;
        timeline_max = std::max(timeline_max, lost);
        gap_positions.push_back(first);
      }
      if (head != next_number) {
        const std::uint64_t lost = (head - next_number) & kFullMask;
        ++signal_gaps;
        signal_lost += lost;
        signal_max = std::max(signal_max, lost);
      }
    }
    next_first = first + frames;
    next_number = (tail + 1) & kFullMask;
  }
};

// stress-ng keeping `workers` CPU hogs running until it is dropped.
class Stress {
 public:
  explicit Stress(int workers) {
    if (workers <= 0) return;
    auto child = velarin::test::spawn_child(
        {"stress-ng", "--cpu", std::to_string(workers), "--timeout", "3600s"},
        {.output = velarin::test::SpawnOptions::Output::discarded, .input_pipe = false});
    if (child) pid_ = child->pid;
    refused_ = !child;
  }
  ~Stress() {
    if (pid_ > 0) velarin::test::end_child(pid_, std::chrono::seconds(5));
  }
  bool failed() {
    if (pid_ <= 0) return refused_;
    if (!velarin::test::wait_child(pid_, std::chrono::milliseconds(0))) return false;
    pid_ = -1;  // ended and waited for: nothing left to end
    return true;
  }

 private:
  pid_t pid_ = -1;
  bool refused_ = false;  // it could not be started
};

struct RunResult {
  bool ok = false;
  std::vector<std::unique_ptr<Listener>> listeners;
  double seconds = 0;
  std::string load_start, load_end;
};

RunResult run(Runtime& runtime, const std::shared_ptr<PeerFactory>& host_factory,
              const std::shared_ptr<PeerFactory>& receiver_factory, double seconds, int stress_workers,
              int collaborators, bool video) {
  RunResult result;
  const IceConfig ice{{IceServer::stun("stun:127.0.0.1:3478")}};
  StreamingConfig config;
  config.window_ids = {1};
  config.ice_config = ice;
  config.audio_enabled = true;
  StreamingDependencies deps;
  deps.peer_factory = host_factory;
  deps.frame_source = [video, tick = std::uint8_t{0}](std::uint32_t) mutable -> Result<RgbaImage> {
    if (!video) return make_error("no video in this run");  // backs off to one try every 5 s
    RgbaImage image{1280, 720, PixelBuffer(std::size_t{1280} * 720 * 4)};
    ++tick;
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
      image.pixels[i] = static_cast<std::uint8_t>((i / 4096 + tick) * 37);
    return image;
  };
  auto manager = StreamingManager::create(runtime.executor(), config, std::move(deps));

  struct Receiver {
    ClientId id = ClientId::random();
    std::unique_ptr<AnsweringPeer> peer;
  };
  std::vector<Receiver> receivers(collaborators);
  for (int i = 0; i < collaborators; ++i) result.listeners.push_back(std::make_unique<Listener>());
  for (int i = 0; i < collaborators; ++i) {
    Receiver& r = receivers[i];
    auto created = AnsweringPeer::create(
        ice, receiver_factory,
        [listener = result.listeners[i].get()](auto bytes, bool) { listener->on_message(bytes); });
    if (!created) return result;
    r.peer = std::move(*created);
    if (!host::testing::connect_collaborator(runtime, *manager, r.id, *r.peer)) return result;
  }

  if (!runtime.run(manager->start_capture_loop())) return result;
  const auto all_hear_signal = [&] {
    return std::all_of(result.listeners.begin(), result.listeners.end(), [](const auto& l) {
      std::lock_guard lock(l->mutex);
      return l->signal;
    });
  };
  for (auto end = std::chrono::steady_clock::now() + 15s;
       std::chrono::steady_clock::now() < end && !all_hear_signal();)
    std::this_thread::sleep_for(50ms);
  if (!all_hear_signal()) return result;

  {
    Stress stress(stress_workers);
    std::this_thread::sleep_for(2s);  // let the load settle in before counting
    result.load_start = load_average();
    for (auto& l : result.listeners) {
      std::lock_guard lock(l->mutex);
      l->counting = true;
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (auto& l : result.listeners) {
      std::lock_guard lock(l->mutex);
      l->counting = false;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.load_end = load_average();
    if (stress.failed()) std::fprintf(stderr, "audio_gap_bench: stress-ng did not run\n");
  }
  (void)runtime.run(manager->shutdown());
  manager.reset();
  result.ok = true;
  return result;
}

void print(const char* name, const RunResult& r) {
  std::uint64_t gaps = 0, lost = 0, max = 0, signal_gaps = 0, signal_lost = 0, packets = 0;
  bool shared = true;
  for (const auto& l : r.listeners) {
    packets += l->packets;
    gaps += l->timeline_gaps;
    lost += l->timeline_lost;
    max = std::max(max, l->timeline_max);
    signal_gaps += l->signal_gaps;
    signal_lost += l->signal_lost;
    shared = shared && l->gap_positions == r.listeners.front()->gap_positions;
  }
  const double ms_per_frame = 1000.0 / kRate;
  std::printf("%-8s %6.1f s  %5s .. %-5s  %7.1f  %8llu  %9.1f  %7.1f  %8llu  %9.1f  %s\n", name, r.seconds,
              r.load_start.substr(0, r.load_start.find(' ')).c_str(),
              r.load_end.substr(0, r.load_end.find(' ')).c_str(),
              static_cast<double>(packets) / r.listeners.size() / std::max(r.seconds, 1e-9),
              static_cast<unsigned long long>(gaps), lost * ms_per_frame, max * ms_per_frame,
              static_cast<unsigned long long>(signal_gaps), signal_lost * ms_per_frame,
              gaps == 0 ? "-" : (shared ? "same at every collaborator" : "differ between collaborators"));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool video = std::erase(args, "--video") > 0;
  const double seconds = args.size() > 0 ? std::max(1.0, std::atof(args[0].c_str())) : 60.0;
  const int stress_workers = args.size() > 1 ? std::max(0, std::atoi(args[1].c_str())) : 4;
  constexpr int kCollaborators = 4;

  auto host_factory = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
  auto receiver_factory = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
  if (!host_factory || !receiver_factory) {
    std::fprintf(stderr, "audio_gap_bench: no peer factory\n");
    return 1;
  }
  CountingPlayer player;
  Runtime runtime(4);

  std::printf("load average at start: %s\n", load_average().c_str());
  std::printf("%d collaborators, audio%s, stress-ng --cpu %d, %.0f s per run\n", kCollaborators,
              video ? " + 1280x720 video at 30 frames/s" : " only", stress_workers, seconds);
  std::printf("(sums over all collaborators; ms of audio at 48 kHz)\n");
  std::printf("%-8s %8s  %12s  %7s  %8s  %9s  %7s  %8s  %9s\n", "capture", "measured", "load 1-min", "pkts/s",
              "timeline", "lost ms", "max ms", "signal", "lost ms");
  std::printf("%-8s %8s  %12s  %7s  %8s  %9s  %7s  %8s  %9s\n", "", "", "start..end", "", "gaps", "", "",
              "gaps", "");
  int status = 0;
  for (const bool old_reading : {true, false}) {
    AudioCapture::use_dropping_reader_for_comparison(old_reading);
    RunResult r =
        run(runtime, *host_factory, *receiver_factory, seconds, stress_workers, kCollaborators, video);
    if (!r.ok) {
      std::fprintf(stderr, "audio_gap_bench: the %s run did not start\n", old_reading ? "old" : "current");
      status = 1;
      continue;
    }
    print(old_reading ? "old" : "current", r);
    std::fflush(stdout);
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  return status;
}
