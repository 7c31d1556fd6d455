// The streaming pipeline end to end: a 1920x1080 window of the test X client captured at 30 passes/s,
// JPEG-encoded, cut into packets and sent to 1, 4, 8 and 16 in-process collaborators that reassemble
// the frames. Prints frames delivered per second, the host's CPU per frame, capture and encode CPU per
// frame, capture-to-reassembly latency p50/p95, the CPU one more collaborator adds per frame, a run in
// which one of 4 collaborators reads slowly (its frames in flight, the others' rate and p95), and the
// GStreamer and ffmpeg references on the same window (when their programs are installed) with our
// ratios against them.
// Needs an X server and a loopback-only network:
//   scripts/with-services build/bench/streaming_bench [seconds per run] [peer counts...] [still]

#include <sys/resource.h>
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
#include "capture/capture_session.h"
#include "manager_session.h"
#include "reference_run.h"
#include "streaming/manager.h"
#include "test_process.h"
#include "testing/answering_peer.h"
#include "testing/frame_collector.h"

namespace asio = boost::asio;
using namespace velarin;
using namespace velarin::host;
using namespace std::chrono_literals;
using SystemTime = std::chrono::system_clock::time_point;
using velarin::bench::ReferenceRun;
using velarin::bench::run_reference;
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
  std::vector<SystemTime> by_sequence;  // capture start of frame n
  std::vector<SystemTime> encoded_at;   // end of frame n's encode: about when it is sent
  double capture_cpu_ms = 0, encode_cpu_ms = 0;
  std::uint64_t captures = 0, encodes = 0;
};

// The platform's capture session, with the capture's thread CPU and start time recorded.
class TimedSession final : public CaptureSession {
 public:
  TimedSession(std::shared_ptr<Timeline> timeline, std::shared_ptr<PixelPool> pixels)
      : timeline_(std::move(timeline)), inner_(open_capture_session(std::move(pixels))) {}
  CaptureAttempt capture(std::uint32_t window) override {
    const SystemTime started = std::chrono::system_clock::now();
    const double cpu = thread_cpu_ms();
    CaptureAttempt attempt = inner_->capture(window);
    const double spent = thread_cpu_ms() - cpu;
    std::lock_guard lock(timeline_->mutex);
    timeline_->capture_cpu_ms += spent;
    ++timeline_->captures;
    if (attempt.image) timeline_->captured.push_back(started);
    return attempt;
  }
  bool changed_since_last_capture(std::uint32_t window) override {
    return inner_->changed_since_last_capture(window);
  }
  void retain(std::span<const std::uint64_t> shared) override { inner_->retain(shared); }

 private:
  std::shared_ptr<Timeline> timeline_;
  std::unique_ptr<CaptureSession> inner_;
};

class TimedEncoder final : public FrameEncoder {
 public:
  explicit TimedEncoder(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
  Result<std::span<const std::uint8_t>> compress_frame(const CapturedFrame& frame, std::uint8_t quality,
                                                       JpegCoding coding) override {
    const double cpu = thread_cpu_ms();
    auto jpeg = real_->compress_frame(frame, quality, coding);
    const double spent = thread_cpu_ms() - cpu;
    std::lock_guard lock(timeline_->mutex);
    timeline_->encode_cpu_ms += spent;
    ++timeline_->encodes;
    if (!timeline_->captured.empty()) {
      timeline_->by_sequence.push_back(timeline_->captured.front());
      timeline_->encoded_at.push_back(std::chrono::system_clock::now());
      timeline_->captured.pop_front();
    }
    return jpeg;
  }
  Result<std::span<const std::uint8_t>> compress_region(const CapturedFrame& frame, const PixelRect& region,
                                                        std::uint8_t quality, JpegCoding coding) override {
    const double cpu = thread_cpu_ms();
    auto jpeg = real_->compress_region(frame, region, quality, coding);
    const double spent = thread_cpu_ms() - cpu;
    std::lock_guard lock(timeline_->mutex);
    timeline_->encode_cpu_ms += spent;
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
  double delivered_fps = 0;  // complete frames per second, per peer (the slow one left out)
  double host_cpu_ms_per_frame = 0, host_cpu_percent = 0;
  double capture_cpu_ms = 0, encode_cpu_ms = 0;
  double p50_ms = 0, p95_ms = 0;  // the slow one left out
  // From a frame's cutting into chunks to its reassembly; needs no map from sequence to capture, so
  // it holds when frames are sent again under new numbers.
  double cut_p95_ms = 0;
  double slow_fps = 0;
  double captures_per_second = 0;
  int slow_max_in_flight = 0;
  bool ok = false;
};

// Reads about 1 MB/s: each message holds its connection's thread for the time it would take.
void read_slowly(std::span<const std::uint8_t> bytes) {
  std::this_thread::sleep_for(std::chrono::microseconds(bytes.size()));
}

// The most frames ever sent to a collaborator and not yet received by it: when a frame arrived at t,
// every later one that was cut by t (and, the channel being reliable, arrived later) was in flight.
struct Arrival {
  std::uint32_t sequence;
  SystemTime completed;  // its last chunk arrived
  SystemTime chunked;    // the time stamp in its chunks: when it was cut, right before it was sent
};

int max_in_flight(const std::vector<Arrival>& arrivals) {
  int most = 0;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    int in_flight = 0;
    for (std::size_t j = i + 1; j < arrivals.size(); ++j) {
      if (arrivals[j].chunked <= arrivals[i].completed) ++in_flight;
    }
    most = std::max(most, in_flight);
  }
  return most;
}

// With `slow_factory`, the last collaborator reads slowly on a factory of its own.
PipelineResult run_pipeline(Runtime& runtime, std::uint32_t window, int peers, double seconds,
                            const std::shared_ptr<PeerFactory>& host_factory,
                            const std::shared_ptr<PeerFactory>& receiver_factory,
                            const std::shared_ptr<PeerFactory>& slow_factory,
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
  deps.pixel_pool = std::make_shared<PixelPool>();
  deps.capture_session = [timeline, pixels = deps.pixel_pool] {
    return std::make_unique<TimedSession>(timeline, pixels);
  };
  deps.make_encoder = [timeline] { return std::make_unique<TimedEncoder>(timeline); };
  auto manager = StreamingManager::create(runtime.executor(), config, std::move(deps));

  struct Receiver {
    ClientId id = ClientId::random();
    std::shared_ptr<testing::FrameCollector> frames = std::make_shared<testing::FrameCollector>();
    std::unique_ptr<AnsweringPeer> peer;
    std::vector<Arrival> completed;
  };
  std::vector<Receiver> receivers(peers);
  for (auto& r : receivers) {
    const bool slow = slow_factory && &r == &receivers.back();
    auto created = AnsweringPeer::create(ice, slow ? slow_factory : receiver_factory,
                                         [frames = r.frames, slow](auto bytes, bool) {
                                           if (slow) read_slowly(bytes);
                                           frames->on_message(bytes);
                                         });
    if (!created) return result;
    r.peer = std::move(*created);
    if (!host::testing::connect_collaborator(runtime, *manager, r.id, *r.peer)) return result;
  }

  const auto collect = [&] {
    for (auto& r : receivers) {
      for (auto& f : r.frames->take_frames()) {
        r.completed.push_back(
            {f.sequence, f.completed_at, SystemTime(std::chrono::milliseconds(f.timestamp_ms))});
      }
    }
  };
  if (!runtime.run(manager->start_capture_loop())) return result;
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

  std::vector<double> latencies, cut_latencies;
  std::uint64_t delivered = 0;
  {
    std::lock_guard lock(timeline->mutex);
    const std::uint64_t captures = timeline->captures - captures_start;
    result.capture_cpu_ms =
        (timeline->capture_cpu_ms - capture_cpu_start) / std::max<std::uint64_t>(captures, 1);
    result.encode_cpu_ms = (timeline->encode_cpu_ms - encode_cpu_start) /
                           std::max<std::uint64_t>(timeline->encodes - encodes_start, 1);
    result.host_cpu_ms_per_frame = host_cpu / std::max<std::uint64_t>(captures, 1);
    result.captures_per_second = static_cast<double>(captures) / wall_s;
    for (auto& r : receivers) {
      if (slow_factory && &r == &receivers.back()) {
        result.slow_fps = static_cast<double>(r.completed.size()) / wall_s;
        result.slow_max_in_flight = max_in_flight(r.completed);
        continue;
      }
      delivered += r.completed.size();
      for (const auto& [sequence, at, chunked] : r.completed) {
        cut_latencies.push_back(std::chrono::duration<double, std::milli>(at - chunked).count());
        if (sequence < timeline->by_sequence.size()) {
          latencies.push_back(
              std::chrono::duration<double, std::milli>(at - timeline->by_sequence[sequence]).count());
        }
      }
    }
  }
  const int counted = slow_factory ? peers - 1 : peers;
  result.delivered_fps = static_cast<double>(delivered) / std::max(counted, 1) / wall_s;
  result.host_cpu_percent = host_cpu / (wall_s * 1000.0) * 100.0;
  result.p50_ms = percentile(latencies, 0.50);
  result.p95_ms = percentile(latencies, 0.95);
  result.cut_p95_ms = percentile(cut_latencies, 0.95);
  result.ok = true;

  (void)runtime.run(manager->shutdown());
  manager.reset();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
  std::vector<int> peer_counts;
  bool only_still = false;  // "still": just the run with the window nothing is drawn in
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "still") {
      only_still = true;
    } else {
      peer_counts.push_back(std::clamp(std::atoi(argv[i]), 1, 64));
    }
  }
  if (peer_counts.empty()) peer_counts = {1, 4, 8, 16};
  const char* display = std::getenv("DISPLAY");
  if (!display) {
    std::fprintf(
        stderr,
        "streaming_bench: needs an X server and a loopback network (run under scripts/with-services)\n");
    return 1;
  }
  // A window drawn in at every pass, as one being worked in: a square moves across it 30 times a second.
  auto client = std::make_unique<velarin::test::TestXClient>(
      std::vector<std::string>{"--class", "Bench", "--size", "1920x1080", "--position", "0,0", "--animate"});
  if (!client->ready()) {
    std::fprintf(stderr, "streaming_bench: test client did not start\n");
    return 1;
  }
  const auto window = static_cast<std::uint32_t>(client->window());

  Runtime runtime(2);
  auto host_factory = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
  const std::set<int> before_receivers = thread_ids();
  auto receiver_factory = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
  auto slow_factory = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
  if (!host_factory || !receiver_factory || !slow_factory) {
    std::fprintf(stderr, "streaming_bench: no peer factory\n");
    return 1;
  }
  std::set<int> receiver_tids;
  for (int tid : thread_ids()) {
    if (!before_receivers.count(tid)) receiver_tids.insert(tid);
  }

  if (!only_still) {
    std::printf(
        "1920x1080 window drawn in 30 times a second, 30 passes/s, JPEG quality 75 (adaptive 30..90), %.0f s "
        "per run\n",
        seconds);
    std::printf("%5s %12s %14s %10s %14s %14s %9s %9s\n", "peers", "frames/s", "host CPU/frame", "host CPU",
                "capture CPU", "encode CPU", "p50", "p95");
    double capture_encode = 0;
    std::map<int, PipelineResult> results;
    for (int peers : peer_counts) {
      const PipelineResult r = run_pipeline(runtime, window, peers, seconds, *host_factory, *receiver_factory,
                                            nullptr, receiver_tids);
      if (!r.ok) {
        std::printf("%5d  (setup failed)\n", peers);
        continue;
      }
      results[peers] = r;
      if (peers == 1) capture_encode = r.capture_cpu_ms + r.encode_cpu_ms;
      std::printf("%5d %12.1f %11.2f ms %9.0f%% %11.2f ms %11.2f ms %6.1f ms %6.1f ms\n", r.peers,
                  r.delivered_fps, r.host_cpu_ms_per_frame, r.host_cpu_percent, r.capture_cpu_ms,
                  r.encode_cpu_ms, r.p50_ms, r.p95_ms);
    }
    if (results.count(1)) {
      for (const auto& [peers, r] : results) {
        if (peers == 1) continue;
        std::printf("CPU one more collaborator adds per frame (1 -> %d peers): %.2f ms\n", peers,
                    (r.host_cpu_ms_per_frame - results[1].host_cpu_ms_per_frame) / (peers - 1));
      }
    }

    const PipelineResult slow = run_pipeline(runtime, window, 4, seconds, *host_factory, *receiver_factory,
                                             *slow_factory, receiver_tids);
    if (slow.ok) {
      const double alone = results.count(4) ? results[4].cut_p95_ms : 0;
      std::printf(
          "one of 4 reads at ~1 MB/s: it gets %.1f frames/s with at most %d frames in flight; the other 3 "
          "get %.1f "
          "frames/s each, p95 from cutting to reassembly %.1f ms (4 peers reading at full speed: %.1f ms); "
          "host "
          "CPU %.0f%%\n",
          slow.slow_fps, slow.slow_max_in_flight, slow.delivered_fps, slow.cut_p95_ms, alone,
          slow.host_cpu_percent);
    } else {
      std::printf("slow-reader run: setup failed\n");
    }

    const int frames = 150;
    const ReferenceRun gst = run_reference(
        {"/usr/bin/gst-launch-1.0", "-q", "ximagesrc", "xid=" + std::to_string(window), "use-damage=false",
         "num-buffers=" + std::to_string(frames), "!", "video/x-raw,framerate=30/1", "!", "videoconvert", "!",
         "jpegenc", "quality=75", "!", "fakesink"});
    // x11grab stamps each grab with the wall clock; in the encoder's 1/30 s time base a grab that follows
    // a late one at once gets the same stamp, and with the null output nothing drops it, so the encoder
    // refused it ("Invalid pts (N) <= last (N)") and the reference ended at once. Each grab is numbered
    // instead: every one is encoded exactly once, as ours are.
    const ReferenceRun ffmpeg = run_reference({"/usr/bin/ffmpeg",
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
                                               "-vf",
                                               "setpts=N/(30*TB)",
                                               "-frames:v",
                                               std::to_string(frames),
                                               "-c:v",
                                               "mjpeg",
                                               "-q:v",
                                               "5",
                                               "-f",
                                               "null",
                                               "-"});
    std::printf("capture + encode (ours, 1 peer run): %.2f CPU ms/frame\n", capture_encode);
    if (gst.ok()) {
      std::printf("GStreamer ximagesrc ! videoconvert ! jpegenc: %.2f CPU ms/frame; ours/GStreamer = %.2f\n",
                  gst.cpu_ms / frames, capture_encode / (gst.cpu_ms / frames));
    } else {
      std::printf("GStreamer reference: not run: %s\n", gst.error.c_str());
    }
    if (ffmpeg.ok()) {
      std::printf("ffmpeg x11grab -> mjpeg: %.2f CPU ms/frame; ours/ffmpeg = %.2f\n", ffmpeg.cpu_ms / frames,
                  capture_encode / (ffmpeg.cpu_ms / frames));
    } else {
      std::printf("ffmpeg reference: not run: %s\n", ffmpeg.error.c_str());
    }
  }

  // The same size of window with nothing drawn in it.
  client.reset();
  velarin::test::TestXClient still({"--class", "Still", "--size", "1920x1080", "--position", "0,0"});
  if (!still.ready()) {
    std::fprintf(stderr, "streaming_bench: test client did not start\n");
    return 1;
  }
  const PipelineResult quiet = run_pipeline(runtime, static_cast<std::uint32_t>(still.window()), 4, seconds,
                                            *host_factory, *receiver_factory, nullptr, receiver_tids);
  if (quiet.ok) {
    std::printf(
        "1920x1080 window nothing is drawn in, 4 peers: host CPU %.1f%% of one core, %.1f frames/s to each "
        "collaborator, %.1f captures/s\n",
        quiet.host_cpu_percent, quiet.delivered_fps, quiet.captures_per_second);
  } else {
    std::printf("still-window run: setup failed\n");
  }
  return 0;
}
