// The streaming pipeline end to end: a 1920x1080 window of the test X client captured at 30 passes/s,
// JPEG-encoded, cut into packets and sent to 1, 4 and 8 in-process collaborators that reassemble the
// frames. Prints frames delivered per second, the host's CPU per frame, capture and encode CPU per
// frame, capture-to-reassembly latency p50/p95, and the GStreamer and ffmpeg references on the same
// window (when their programs are installed) with our ratios against them.
// Needs an X server and a loopback-only network: scripts/with-services build/bench/streaming_bench [seconds]

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "capture/capture.h"
#include "frame_reassembler.h"
#include "manager_session.h"
#include "network/answering_peer.h"
#include "streaming/manager.h"
#include "test_process.h"

namespace asio = boost::asio;
using namespace velarin;
using namespace velarin::host;
using namespace std::chrono_literals;
using SystemTime = std::chrono::system_clock::time_point;
using velarin::bench::Runtime;

namespace {

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

std::set<int> thread_ids() {
  std::set<int> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(std::stoi(e.path().filename()));
  return ids;
}

// CPU ms spent so far by the given threads (user + system).
double threads_cpu_ms(const std::set<int>& tids) {
  static const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (int tid : tids) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() > 12)
      total += (std::stod(fields[11]) + std::stod(fields[12])) * tick_ms;  // utime, stime
  }
  return total;
}

// Capture start times in capture order; the nth encode takes the nth capture, and (with every peer
// connected before capture starts, nothing is dropped before encoding) the nth encode is frame n.
struct Timeline {
  std::mutex mutex;
  std::deque<SystemTime> captured;
  std::vector<SystemTime> by_sequence;
  double capture_cpu_ms = 0, encode_cpu_ms = 0;
  std::uint64_t captures = 0, encodes = 0;
};

class TimedEncoder final : public FrameEncoder {
 public:
  explicit TimedEncoder(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
  Result<std::span<const std::uint8_t>> compress_frame(const CapturedFrame& frame,
                                                       std::uint8_t quality) override {
    const double cpu = thread_cpu_ms();
    auto jpeg = real_->compress_frame(frame, quality);
    const double spent = thread_cpu_ms() - cpu;
    std::lock_guard lock(timeline_->mutex);
    timeline_->encode_cpu_ms += spent;
    ++timeline_->encodes;
    if (!timeline_->captured.empty()) {
      timeline_->by_sequence.push_back(timeline_->captured.front());
      timeline_->captured.pop_front();
    }
    return jpeg;
  }

 private:
  std::shared_ptr<Timeline> timeline_;
  std::unique_ptr<FrameEncoder> real_ = make_jpeg_encoder();
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

struct PipelineResult {
  int peers = 0;
  double delivered_fps = 0;  // complete frames per second, per peer
  double host_cpu_ms_per_frame = 0, host_cpu_percent = 0;
  double capture_cpu_ms = 0, encode_cpu_ms = 0;
  double p50_ms = 0, p95_ms = 0;
  bool ok = false;
};

PipelineResult run_pipeline(Runtime& runtime, std::uint32_t window, int peers, double seconds,
                            const std::shared_ptr<PeerFactory>& host_factory,
                            const std::shared_ptr<PeerFactory>& receiver_factory,
                            const std::set<int>& receiver_tids) {
  PipelineResult result;
  result.peers = peers;
  const IceConfig ice{{IceServer::stun("stun:127.0.0.1:3478")}};
  auto timeline = std::make_shared<Timeline>();

  StreamingConfig config;
  config.window_ids = {window};
  config.ice_config = ice;
  config.audio_enabled = false;
  StreamingDependencies deps;
  deps.peer_factory = host_factory;
  deps.frame_source = [timeline](std::uint32_t id) {
    const SystemTime started = std::chrono::system_clock::now();
    const double cpu = thread_cpu_ms();
    auto image = capture_window(id);
    const double spent = thread_cpu_ms() - cpu;
    std::lock_guard lock(timeline->mutex);
    timeline->capture_cpu_ms += spent;
    ++timeline->captures;
    if (image) timeline->captured.push_back(started);
    return image;
  };
  deps.make_encoder = [timeline] { return std::make_unique<TimedEncoder>(timeline); };
  auto manager = StreamingManager::create(runtime.io.get_executor(), config, std::move(deps));

  struct Receiver {
    ClientId id = ClientId::random();
    std::shared_ptr<testing::FrameReassembler> frames = std::make_shared<testing::FrameReassembler>();
    std::unique_ptr<AnsweringPeer> peer;
    std::vector<std::pair<std::uint32_t, SystemTime>> completed;
  };
  std::vector<Receiver> receivers(peers);
  for (auto& r : receivers) {
    auto created = AnsweringPeer::create(
        ice, receiver_factory, [frames = r.frames](auto bytes, bool) { frames->on_message(bytes); });
    if (!created) return result;
    r.peer = std::move(*created);
    if (!bench::connect_collaborator(runtime, *manager, r.id, *r.peer)) return result;
  }

  const auto collect = [&] {
    for (auto& r : receivers) {
      for (auto& f : r.frames->take_frames()) r.completed.emplace_back(f.sequence, f.completed_at);
    }
  };
  if (!runtime.await(manager->start_capture_loop())) return result;
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    collect();
    std::this_thread::sleep_for(50ms);
  }
  collect();
  for (auto& r : receivers) r.completed.clear();

  std::uint64_t captures_start, encodes_start;
  double capture_cpu_start, encode_cpu_start;
  {
    std::lock_guard lock(timeline->mutex);
    captures_start = timeline->captures;
    encodes_start = timeline->encodes;
    capture_cpu_start = timeline->capture_cpu_ms;
    encode_cpu_start = timeline->encode_cpu_ms;
  }
  const double process_start = process_cpu_ms();
  const double receivers_start = threads_cpu_ms(receiver_tids);
  const auto wall_start = std::chrono::steady_clock::now();
  for (auto end = wall_start + std::chrono::duration<double>(seconds);
       std::chrono::steady_clock::now() < end;) {
    collect();
    std::this_thread::sleep_for(50ms);
  }
  collect();
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double host_cpu =
      (process_cpu_ms() - process_start) - (threads_cpu_ms(receiver_tids) - receivers_start);

  std::vector<double> latencies;
  std::uint64_t delivered = 0;
  {
    std::lock_guard lock(timeline->mutex);
    const std::uint64_t captures = timeline->captures - captures_start;
    result.capture_cpu_ms =
        (timeline->capture_cpu_ms - capture_cpu_start) / std::max<std::uint64_t>(captures, 1);
    result.encode_cpu_ms = (timeline->encode_cpu_ms - encode_cpu_start) /
                           std::max<std::uint64_t>(timeline->encodes - encodes_start, 1);
    result.host_cpu_ms_per_frame = host_cpu / std::max<std::uint64_t>(captures, 1);
    for (auto& r : receivers) {
      delivered += r.completed.size();
      for (const auto& [sequence, at] : r.completed) {
        if (sequence < timeline->by_sequence.size()) {
          latencies.push_back(
              std::chrono::duration<double, std::milli>(at - timeline->by_sequence[sequence]).count());
        }
      }
    }
  }
  result.delivered_fps = static_cast<double>(delivered) / peers / wall_s;
  result.host_cpu_percent = host_cpu / (wall_s * 1000.0) * 100.0;
  result.p50_ms = percentile(latencies, 0.50);
  result.p95_ms = percentile(latencies, 0.95);
  result.ok = true;

  (void)runtime.await(manager->shutdown());
  manager.reset();
  return result;
}

// CPU ms per frame of a reference pipeline run as a child process; 0 when it could not run.
double reference_cpu_ms(const std::vector<std::string>& argv, int frames) {
  if (access(argv[0].c_str(), X_OK) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    (void)!freopen("/dev/null", "w", stdout);
    (void)!freopen("/dev/null", "w", stderr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  const double cpu = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
                     usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
  return cpu / frames;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
  const char* display = std::getenv("DISPLAY");
  if (!display) {
    std::fprintf(
        stderr,
        "streaming_bench: needs an X server and a loopback network (run under scripts/with-services)\n");
    return 1;
  }
  velarin::test::TestXClient client({"--class", "Bench", "--size", "1920x1080", "--position", "0,0"});
  if (!client.ready()) {
    std::fprintf(stderr, "streaming_bench: test client did not start\n");
    return 1;
  }
  const auto window = static_cast<std::uint32_t>(client.window());

  Runtime runtime(2);
  auto host_factory = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
  const std::set<int> before_receivers = thread_ids();
  auto receiver_factory = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
  if (!host_factory || !receiver_factory) {
    std::fprintf(stderr, "streaming_bench: no peer factory\n");
    return 1;
  }
  std::set<int> receiver_tids;
  for (int tid : thread_ids()) {
    if (!before_receivers.count(tid)) receiver_tids.insert(tid);
  }

  std::printf("1920x1080 window, 30 passes/s, JPEG quality 75 (adaptive 30..90), %.0f s per run\n", seconds);
  std::printf("%5s %12s %14s %10s %14s %14s %9s %9s\n", "peers", "frames/s", "host CPU/frame", "host CPU",
              "capture CPU", "encode CPU", "p50", "p95");
  double capture_encode = 0;
  for (int peers : {1, 4, 8}) {
    const PipelineResult r =
        run_pipeline(runtime, window, peers, seconds, *host_factory, *receiver_factory, receiver_tids);
    if (!r.ok) {
      std::printf("%5d  (setup failed)\n", peers);
      continue;
    }
    if (peers == 1) capture_encode = r.capture_cpu_ms + r.encode_cpu_ms;
    std::printf("%5d %12.1f %11.2f ms %9.0f%% %11.2f ms %11.2f ms %6.1f ms %6.1f ms\n", r.peers,
                r.delivered_fps, r.host_cpu_ms_per_frame, r.host_cpu_percent, r.capture_cpu_ms,
                r.encode_cpu_ms, r.p50_ms, r.p95_ms);
  }

  const int frames = 150;
  const double gst = reference_cpu_ms(
      {"/usr/bin/gst-launch-1.0", "-q", "ximagesrc", "xid=" + std::to_string(window), "use-damage=false",
       "num-buffers=" + std::to_string(frames), "!", "video/x-raw,framerate=30/1", "!", "videoconvert", "!",
       "jpegenc", "quality=75", "!", "fakesink"},
      frames);
  const double ffmpeg = reference_cpu_ms({"/usr/bin/ffmpeg",
                                          "-nostdin",
                                          "-loglevel",
                                          "error",
                                          "-f",
                                          "x11grab",
                                          "-framerate",
                                          "30",
                                          "-video_size",
                                          "1920x1080",
                                          "-i",
                                          std::string(display) + "+0,0",
                                          "-frames:v",
                                          std::to_string(frames),
                                          "-c:v",
                                          "mjpeg",
                                          "-q:v",
                                          "5",
                                          "-f",
                                          "null",
                                          "-"},
                                         frames);
  std::printf("capture + encode (ours, 1 peer run): %.2f CPU ms/frame\n", capture_encode);
  if (gst > 0) {
    std::printf("GStreamer ximagesrc ! videoconvert ! jpegenc: %.2f CPU ms/frame; ours/GStreamer = %.2f\n",
                gst, capture_encode / gst);
  } else {
    std::printf(
        "GStreamer reference: not run (gst-launch-1.0 with ximagesrc/jpegenc unavailable or failed)\n");
  }
  if (ffmpeg > 0) {
    std::printf("ffmpeg x11grab -> mjpeg: %.2f CPU ms/frame; ours/ffmpeg = %.2f\n", ffmpeg,
                capture_encode / ffmpeg);
  } else {
    std::printf("ffmpeg reference: not run (ffmpeg unavailable or failed)\n");
  }
  return 0;
}
