// The streaming pipeline across a link of limited rate: the test X client's workstation scene (meters,
// time display and playhead change every pass) and its scrolling variant, 1920x1080 at 30 passes/s,
// with sound, to in-process collaborators over loopback. The loopback of the test's own network
// namespace is limited with tbf, standing for the host's upload shared by all its collaborators.
// Per run it prints what each collaborator received (Mbit/s), complete updates (whole frames and passes
// of changed regions) per second and the share of passes, how old a picture was when it was complete
// (from the moment its first chunk was cut, so capture and encoding are not in it), sound blocks per
// second and the share of the run's sound that came, the sound's gaps between blocks that came (blocks
// the host dropped) and how late its blocks came (p95, against the earliest one: what a player must
// hold back to play without a gap), acknowledgements sent per second, and the host's CPU.
// Each link is run with collaborators that ask for nothing (today's stream) and with collaborators that
// ask for changed regions and acknowledge what they complete (on the "input" channel, at once); with
// --pcm16, with those and with collaborators that also take their sound in 16-bit samples (--pcm16-only:
// only the latter); --daw or --scroll runs one scene only. "video" is the Mbit/s of frames and regions.
// Needs an X server, PulseAudio and a private loopback-only network namespace:
//   scripts/with-services build/bench/link_bench [--today|--asking|--pcm16|--pcm16-only|--both]
//                                                [--daw|--scroll] [--silent] [--each] [seconds per run]
//                                                [collaborators]
//                                                [Mbit/s, 0 unlimited...]

#include <time.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "manager_session.h"
#include "streaming/manager.h"
#include "streaming/packets/frame_reassembler.h"
#include "streaming/packets/packet_reader.h"
#include "test_process.h"
#include "testing/answering_peer.h"

using namespace velarin;
using namespace velarin::host;
using namespace std::chrono_literals;
using velarin::bench::Runtime;

namespace {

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

double threads_cpu_ms(const std::set<int>& tids) {
  static const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (int tid : tids) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    if (fields.size() > 12) total += (std::stod(fields[11]) + std::stod(fields[12])) * tick_ms;
  }
  return total;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The tbf limit goes on the loopback of a network namespace that has nothing else (the one
// scripts/with-services makes), never on the machine's own.
bool in_loopback_only_namespace() {
  std::ifstream devices("/proc/net/dev");  // this process's namespace (/sys may show another's)
  std::string line;
  int interfaces = 0;
  bool loopback = false;
  for (int row = 0; std::getline(devices, line); ++row) {
    if (row < 2) continue;  // two header lines
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto name_start = line.find_first_not_of(' ');
    ++interfaces;
    loopback = loopback || line.substr(name_start, colon - name_start) == "lo";
  }
  return loopback && interfaces == 1;
}

bool limit_link(double mbit) {
  (void)!std::system("tc qdisc del dev lo root 2>/dev/null");
  if (mbit <= 0) return true;
  const std::string command = "tc qdisc add dev lo root tbf rate " + std::to_string(static_cast<int>(mbit)) +
                              "mbit burst 64kb latency 200ms";
  return std::system(command.c_str()) == 0;
}

// Passes of changed regions as a collaborator takes them: one pass in progress at a time, its regions
// in index order and each region's chunks in order; anything else loses the pass.
class PassTracker {
 public:
  // The time stamp of the pass's first chunk when `region` completes the pass.
  std::optional<std::uint64_t> push(const RegionChunk& region) {
    const VideoChunk& c = region.chunk;
    if (!sequence_ || c.sequence != *sequence_) {
      sequence_ = c.sequence;
      intact_ = region.region_index == 0 && c.index == 0;
      first_stamp_ = c.timestamp_ms;
    } else if (intact_) {
      const bool next_chunk = region.region_index == region_ && c.index == index_ + 1;
      const bool next_region = region.region_index == region_ + 1 && c.index == 0 && region_done_;
      intact_ = next_chunk || next_region;
    }
    region_ = region.region_index;
    index_ = c.index;
    region_done_ = c.index + 1 == c.count;
    if (!intact_ || !region_done_ || region.region_index + 1 != region.region_count) return std::nullopt;
    intact_ = false;  // a repeat of its chunks completes nothing
    return first_stamp_;
  }

 private:
  std::optional<std::uint32_t> sequence_;
  bool intact_ = false, region_done_ = false;
  std::uint16_t region_ = 0, index_ = 0;
  std::uint64_t first_stamp_ = 0;
};

struct Receiver;

// Acknowledgements go out from a thread of their own: a peer may not be called from its message
// handler, which runs on the stack's thread.
class AckSender {
 public:
  AckSender() : thread_([this] { loop(); }) {}
  ~AckSender() { stop(); }

  void push(Receiver* receiver, std::uint32_t sequence) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    pending_.emplace_back(receiver, sequence);
    wake_.notify_one();
  }
  // After this no acknowledgement is sent; the receivers may go.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }
  // The sending thread's id, for the CPU that is the collaborators' rather than the host's.
  int tid() const { return tid_.load(); }
  std::uint64_t sent() const { return sent_.load(); }

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Receiver*, std::uint32_t>> pending_;
  bool stopping_ = false;
  std::atomic<int> tid_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// One collaborator's view: every byte, complete whole frames and passes with their age, and the sound's
// continuity. The message handler runs on one thread; what the run reads is under the mutex.
struct Receiver {
  ClientId id = ClientId::random();
  std::unique_ptr<AnsweringPeer> peer;
  AckSender* acks = nullptr;  // set when it acknowledges what it completes
  FrameReassembler frames;
  PassTracker passes;
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> video_bytes{0};  // of whole frames and regions
  std::mutex mutex;
  bool counting = false;
  std::uint64_t whole_complete = 0, passes_complete = 0;
  std::vector<double> ages;  // ms from a complete update's first chunk being cut to its last one's arrival
  std::optional<std::uint64_t> next_sample;
  std::uint64_t audio_gaps = 0;
  double audio_lost_ms = 0;
  double audio_ms = 0;  // of sound received while counting
  // Each block's arrival less its place in the sound, in ms: how much later than the earliest-arriving
  // block it came is how much a player must hold back to play without a gap.
  std::vector<double> audio_offsets;

  void completed(std::uint32_t sequence, std::uint64_t first_stamp_ms, bool whole) {
    const double now_ms =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (acks) acks->push(this, sequence);
    std::lock_guard lock(mutex);
    if (!counting) return;
    ++(whole ? whole_complete : passes_complete);
    ages.push_back(now_ms - static_cast<double>(first_stamp_ms));
  }

  void on_message(std::span<const std::uint8_t> message) {
    bytes += message.size();
    const MediaPacket packet = read_media_packet(message);
    if (!std::holds_alternative<AudioPacket>(packet)) video_bytes += message.size();
    if (const auto* chunk = std::get_if<VideoChunk>(&packet)) {
      if (auto frame = frames.push(*chunk)) completed(frame->sequence, frame->timestamp_ms, true);
    } else if (const auto* region = std::get_if<RegionChunk>(&packet)) {
      if (auto stamp = passes.push(*region)) completed(region->chunk.sequence, *stamp, false);
    } else if (const auto* audio = std::get_if<AudioPacket>(&packet)) {
      const std::uint64_t rate = std::max<std::uint64_t>(audio->sample_rate, 1);
      const double arrival =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      std::lock_guard lock(mutex);
      if (counting) {
        audio_offsets.push_back(arrival - static_cast<double>(audio->first_sample) * 1000.0 / rate);
        audio_ms += static_cast<double>(audio->frames) * 1000.0 / rate;
      }
      if (counting && next_sample && audio->first_sample != *next_sample) {
        ++audio_gaps;
        if (audio->first_sample > *next_sample)
          audio_lost_ms += static_cast<double>(audio->first_sample - *next_sample) * 1000.0 / rate;
      }
      next_sample = audio->first_sample + audio->frames;
    }
  }
};

void AckSender::loop() {
  tid_ = static_cast<int>(syscall(SYS_gettid));
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    const auto [receiver, sequence] = pending_.front();
    pending_.pop_front();
    lock.unlock();
    if (receiver->peer->send_input(R"({"sequence":)" + std::to_string(sequence) + R"(,"type":"Ack"})"))
      ++sent_;
    lock.lock();
  }
}

struct RunResult {
  bool ok = false;
  double mbit_per_collaborator = 0, video_mbit_per_collaborator = 0, frames_per_second = 0, age_p50 = 0,
         age_p95 = 0;
  double region_share = 0;  // of the updates complete, the passes of changed regions
  std::uint64_t audio_gaps = 0, acks_sent = 0;
  double audio_lost_ms = 0, host_cpu_percent = 0;
  double audio_blocks_per_second = 0, audio_late_p95 = 0;
  double sound_share = 0;  // of the run's sound, what arrived: gaps count only between blocks that came
};

// Runs the acknowledgement thread down before the receivers it sends through go.
struct StopFirst {
  AckSender& acks;
  ~StopFirst() { acks.stop(); }
};

RunResult run(Runtime& runtime, std::uint32_t window, int collaborators, double seconds, PeerWishes wishes,
              const std::shared_ptr<PeerFactory>& host_factory,
              const std::shared_ptr<PeerFactory>& receiver_factory, std::set<int> receiver_tids, bool sound,
              bool each) {
  RunResult result;
  const IceConfig ice{{IceServer::stun("stun:127.0.0.1:3478")}};
  StreamingConfig config;
  config.window_ids = {window};
  config.ice_config = ice;
  config.audio_enabled = sound;
  StreamingDependencies deps;
  deps.peer_factory = host_factory;
  auto manager = StreamingManager::create(runtime.executor(), config, std::move(deps));

  AckSender acks;
  std::vector<std::unique_ptr<Receiver>> receivers;
  StopFirst stop_acks{acks};
  for (int i = 0; i < collaborators; ++i) {
    auto r = std::make_unique<Receiver>();
    if (wishes.acks) r->acks = &acks;
    auto created = AnsweringPeer::create(ice, receiver_factory,
                                         [raw = r.get()](auto message, bool) { raw->on_message(message); });
    if (!created) return result;
    r->peer = std::move(*created);
    if (!host::testing::connect_collaborator(runtime, *manager, r->id, *r->peer, wishes)) return result;
    receivers.push_back(std::move(r));
  }
  if (!runtime.run(manager->start_capture_loop())) return result;
  // Sound starts flowing a second or two after its capture starts; the first frames are whole ones.
  std::this_thread::sleep_for(4s);
  for (auto& r : receivers) {
    r->bytes = 0;
    r->video_bytes = 0;
    std::lock_guard lock(r->mutex);
    r->counting = true;
  }
  if (acks.tid() != 0) receiver_tids.insert(acks.tid());
  const std::uint64_t acks_start = acks.sent();
  const double process_start = process_cpu_ms();
  const double receivers_start = threads_cpu_ms(receiver_tids);
  const auto wall_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double host_cpu =
      (process_cpu_ms() - process_start) - (threads_cpu_ms(receiver_tids) - receivers_start);
  std::uint64_t bytes = 0, video_bytes = 0, blocks = 0, whole = 0, passes = 0;
  double sound_ms = 0;
  std::vector<double> late, ages;
  for (auto& r : receivers) {
    bytes += r->bytes;
    video_bytes += r->video_bytes;
    std::lock_guard lock(r->mutex);
    r->counting = false;
    whole += r->whole_complete;
    passes += r->passes_complete;
    ages.insert(ages.end(), r->ages.begin(), r->ages.end());
    result.audio_gaps += r->audio_gaps;
    result.audio_lost_ms += r->audio_lost_ms;
    blocks += r->audio_offsets.size();
    sound_ms += r->audio_ms;
    if (each) {
      // Four collaborators share one limited link: how evenly is what this shows.
      std::vector<double> own;
      if (!r->audio_offsets.empty()) {
        const double earliest = *std::min_element(r->audio_offsets.begin(), r->audio_offsets.end());
        for (double offset : r->audio_offsets) own.push_back(offset - earliest);
      }
      std::fprintf(
          stderr,
          "  collaborator %zu: video %.2f Mbit/s, %.1f updates/s, sound came %.0f%%, late p95 %.0f ms\n",
          static_cast<std::size_t>(&r - receivers.data()) + 1,
          static_cast<double>(r->video_bytes) * 8 / 1e6 / wall_s,
          static_cast<double>(r->whole_complete + r->passes_complete) / wall_s, r->audio_ms / (wall_s * 10.0),
          percentile(own, 0.95));
    }
    if (r->audio_offsets.empty()) continue;
    const double earliest = *std::min_element(r->audio_offsets.begin(), r->audio_offsets.end());
    for (double offset : r->audio_offsets) late.push_back(offset - earliest);
  }
  result.acks_sent = acks.sent() - acks_start;
  result.audio_blocks_per_second = static_cast<double>(blocks) / wall_s / collaborators;
  result.sound_share = sound_ms / (wall_s * 1000.0 * collaborators);
  result.audio_late_p95 = percentile(late, 0.95);
  result.mbit_per_collaborator = static_cast<double>(bytes) * 8 / 1e6 / wall_s / collaborators;
  result.video_mbit_per_collaborator = static_cast<double>(video_bytes) * 8 / 1e6 / wall_s / collaborators;
  result.frames_per_second = static_cast<double>(whole + passes) / wall_s / collaborators;
  result.region_share =
      whole + passes > 0 ? static_cast<double>(passes) / static_cast<double>(whole + passes) : 0;
  result.age_p50 = percentile(ages, 0.50);
  result.age_p95 = percentile(ages, 0.95);
  result.host_cpu_percent = host_cpu / (wall_s * 1000.0) * 100.0;
  result.ok = true;
  (void)runtime.run(manager->shutdown());
  manager.reset();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // Today's stream, the collaborators that ask, or each link with both.
  struct Behaviour {
    const char* name;
    PeerWishes wishes;
  };
  const Behaviour today{"today", {}};
  const Behaviour asking{"asking", {.regions = true, .acks = true}};
  const Behaviour narrow{"pcm16", {.regions = true, .acks = true, .pcm16 = true}};
  std::vector<Behaviour> behaviours = {today, asking};
  std::string only_scene;  // empty: both
  bool sound = true;
  bool each = false;
  int first = 1;
  for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
    const std::string flag = argv[first];
    if (flag == "--today") {
      behaviours = {today};
    } else if (flag == "--asking") {
      behaviours = {asking};
    } else if (flag == "--pcm16") {
      behaviours = {asking, narrow};
    } else if (flag == "--pcm16-only") {
      behaviours = {narrow};
    } else if (flag == "--each") {
      each = true;  // a line per collaborator, on standard error
    } else if (flag == "--silent") {
      sound = false;  // the video path's own cost
    } else if (flag == "--daw" || flag == "--scroll") {
      only_scene = flag.substr(2);
    } else if (flag != "--both") {
      std::fprintf(stderr,
                   "link_bench: unknown option %s (--today, --asking, --pcm16, --pcm16-only or --both; "
                   "--daw or --scroll; --silent; --each)\n",
                   argv[first]);
      return 2;
    }
  }
  const double seconds = argc > first ? std::max(1.0, std::atof(argv[first])) : 15.0;
  const int collaborators = argc > first + 1 ? std::clamp(std::atoi(argv[first + 1]), 1, 16) : 4;
  std::vector<double> rates;
  for (int i = first + 2; i < argc; ++i) rates.push_back(std::max(0.0, std::atof(argv[i])));
  if (rates.empty()) rates = {0, 25, 10};
  if (!std::getenv("DISPLAY") || !in_loopback_only_namespace()) {
    std::fprintf(
        stderr,
        "link_bench: needs an X server, PulseAudio and a network namespace with nothing but loopback "
        "(run under scripts/with-services)\n");
    return 1;
  }
  Runtime runtime(2);
  auto host_factory = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
  const std::set<int> before_receivers = thread_ids();
  auto receiver_factory = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
  if (!host_factory || !receiver_factory) {
    std::fprintf(stderr, "link_bench: no peer factory\n");
    return 1;
  }
  std::set<int> receiver_tids;
  for (int tid : thread_ids()) {
    if (!before_receivers.count(tid)) receiver_tids.insert(tid);
  }

  std::printf(
      "1920x1080 window, 30 passes/s, sound %s, %d collaborators, %.0f s per run; today: they ask for "
      "nothing, "
      "asking: for regions and acks, pcm16: and for 16-bit sound; frames/s: whole frames and passes "
      "complete; age: from an update's first "
      "chunk being cut to its reassembly\n",
      sound ? "on" : "off", collaborators, seconds);
  std::printf("%-8s %-10s %-7s %12s %6s %9s %8s %9s %9s %9s %10s %11s %10s %7s %9s\n", "scene", "link",
              "asks", "Mbit/s each", "video", "frames/s", "regions", "age p50", "age p95", "blocks/s",
              "sound came", "sound gaps", "sound late", "acks/s", "host CPU");
  const struct {
    const char* name;
    std::vector<std::string> args;
  } scenes[] = {{"daw", {"--daw"}}, {"scroll", {"--daw", "--scroll"}}};
  for (const auto& scene : scenes) {
    if (!only_scene.empty() && only_scene != scene.name) continue;
    std::vector<std::string> args = {"--class", "LinkBench", "--position", "0,0"};
    args.insert(args.end(), scene.args.begin(), scene.args.end());
    velarin::test::TestXClient client(args);
    if (!client.ready()) {
      std::fprintf(stderr, "link_bench: test client did not start\n");
      return 1;
    }
    for (double rate : rates) {
      const std::string link = rate > 0 ? std::to_string(static_cast<int>(rate)) + " Mbit/s" : "unlimited";
      for (const Behaviour& behaviour : behaviours) {
        if (!limit_link(rate)) {
          std::printf("%-8s %-10s %-7s (tc could not limit the link)\n", scene.name, link.c_str(),
                      behaviour.name);
          continue;
        }
        const RunResult r =
            run(runtime, static_cast<std::uint32_t>(client.window()), collaborators, seconds,
                behaviour.wishes, *host_factory, *receiver_factory, receiver_tids, sound, each);
        limit_link(0);
        if (!r.ok) {
          std::printf("%-8s %-10s %-7s (setup failed)\n", scene.name, link.c_str(), behaviour.name);
          continue;
        }
        std::printf(
            "%-8s %-10s %-7s %12.2f %6.2f %9.1f %7.0f%% %6.0f ms %6.0f ms %9.1f %9.0f%% %4llu/%4.0fms %7.0f "
            "ms "
            "%7.1f %8.0f%%\n",
            scene.name, link.c_str(), behaviour.name, r.mbit_per_collaborator, r.video_mbit_per_collaborator,
            r.frames_per_second, r.region_share * 100, r.age_p50, r.age_p95, r.audio_blocks_per_second,
            r.sound_share * 100, static_cast<unsigned long long>(r.audio_gaps), r.audio_lost_ms,
            r.audio_late_p95, static_cast<double>(r.acks_sent) / seconds / collaborators, r.host_cpu_percent);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
