// The streaming pipeline across a link of limited rate: the test X client's workstation scene (meters,
// time display and playhead change every pass) and its scrolling variant, 1920x1080 at 30 passes/s,
// with sound, to in-process collaborators over loopback. The loopback of the test's own network
// namespace is limited with tbf, standing for the host's upload shared by all its collaborators.
// Per run it prints what each collaborator received (Mbit/s), complete frames per second, how old a
// picture was when it was complete (from the moment its chunks were cut, so capture and encoding
// are not in it), sound blocks per second, the sound's gaps (blocks the host dropped) and how late
// its blocks came (p95, against the earliest one: what a player must hold back to play without a
// gap), and the host's CPU.
// Needs an X server, PulseAudio and a private loopback-only network namespace:
//   scripts/with-services build/bench/link_bench [seconds per run] [collaborators] [Mbit/s, 0 unlimited...]

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "manager_session.h"
#include "streaming/manager.h"
#include "test_process.h"
#include "testing/answering_peer.h"
#include "testing/frame_collector.h"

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

std::uint64_t be(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[offset + i];
  return value;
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

// One collaborator's view: every byte, complete frames with their age, and the sound's continuity.
struct Receiver {
  ClientId id = ClientId::random();
  std::shared_ptr<testing::FrameCollector> frames = std::make_shared<testing::FrameCollector>();
  std::unique_ptr<AnsweringPeer> peer;
  std::atomic<std::uint64_t> bytes{0};
  std::mutex mutex;
  bool counting = false;
  std::optional<std::uint64_t> next_sample;
  std::uint64_t audio_gaps = 0;
  double audio_lost_ms = 0;
  // Each block's arrival less its place in the sound, in ms: how much later than the earliest-arriving
  // block it came is how much a player must hold back to play without a gap.
  std::vector<double> audio_offsets;

  void on_message(std::span<const std::uint8_t> message) {
    bytes += message.size();
    if (!message.empty() && message[0] == 2 && message.size() >= 23) {
      const std::uint64_t first = be(message, 1, 8);
      const std::uint64_t frames_in_block = be(message, 9, 4);
      const std::uint64_t rate = std::max<std::uint64_t>(be(message, 13, 4), 1);
      const double arrival =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      std::lock_guard lock(mutex);
      if (counting) audio_offsets.push_back(arrival - static_cast<double>(first) * 1000.0 / rate);
      if (counting && next_sample && first != *next_sample) {
        ++audio_gaps;
        if (first > *next_sample) audio_lost_ms += static_cast<double>(first - *next_sample) * 1000.0 / rate;
      }
      next_sample = first + frames_in_block;
    }
    frames->on_message(message);
  }
};

struct RunResult {
  bool ok = false;
  double mbit_per_collaborator = 0, frames_per_second = 0, age_p50 = 0, age_p95 = 0;
  std::uint64_t audio_gaps = 0;
  double audio_lost_ms = 0, host_cpu_percent = 0;
  double audio_blocks_per_second = 0, audio_late_p95 = 0;
};

RunResult run(Runtime& runtime, std::uint32_t window, int collaborators, double seconds,
              const std::shared_ptr<PeerFactory>& host_factory,
              const std::shared_ptr<PeerFactory>& receiver_factory, const std::set<int>& receiver_tids) {
  RunResult result;
  const IceConfig ice{{IceServer::stun("stun:127.0.0.1:3478")}};
  StreamingConfig config;
  config.window_ids = {window};
  config.ice_config = ice;
  config.audio_enabled = true;
  StreamingDependencies deps;
  deps.peer_factory = host_factory;
  auto manager = StreamingManager::create(runtime.executor(), config, std::move(deps));

  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 0; i < collaborators; ++i) {
    auto r = std::make_unique<Receiver>();
    auto created = AnsweringPeer::create(ice, receiver_factory,
                                         [raw = r.get()](auto message, bool) { raw->on_message(message); });
    if (!created) return result;
    r->peer = std::move(*created);
    if (!host::testing::connect_collaborator(runtime, *manager, r->id, *r->peer)) return result;
    receivers.push_back(std::move(r));
  }
  if (!runtime.run(manager->start_capture_loop())) return result;
  // Sound starts flowing a second or two after its capture starts; the first frames are whole ones.
  std::this_thread::sleep_for(4s);
  for (auto& r : receivers) {
    (void)r->frames->take_frames();
    r->bytes = 0;
    std::lock_guard lock(r->mutex);
    r->counting = true;
  }
  const double process_start = process_cpu_ms();
  const double receivers_start = threads_cpu_ms(receiver_tids);
  const auto wall_start = std::chrono::steady_clock::now();
  std::vector<double> ages;
  std::uint64_t frames = 0;
  const auto collect = [&] {
    for (auto& r : receivers) {
      for (const auto& f : r->frames->take_frames()) {
        ++frames;
        const auto cut = std::chrono::system_clock::time_point(std::chrono::milliseconds(f.timestamp_ms));
        ages.push_back(std::chrono::duration<double, std::milli>(f.completed_at - cut).count());
      }
    }
  };
  while (std::chrono::steady_clock::now() < wall_start + std::chrono::duration<double>(seconds)) {
    collect();
    std::this_thread::sleep_for(50ms);
  }
  collect();
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double host_cpu =
      (process_cpu_ms() - process_start) - (threads_cpu_ms(receiver_tids) - receivers_start);
  std::uint64_t bytes = 0, blocks = 0;
  std::vector<double> late;
  for (auto& r : receivers) {
    bytes += r->bytes;
    std::lock_guard lock(r->mutex);
    result.audio_gaps += r->audio_gaps;
    result.audio_lost_ms += r->audio_lost_ms;
    blocks += r->audio_offsets.size();
    if (r->audio_offsets.empty()) continue;
    const double earliest = *std::min_element(r->audio_offsets.begin(), r->audio_offsets.end());
    for (double offset : r->audio_offsets) late.push_back(offset - earliest);
  }
  result.audio_blocks_per_second = static_cast<double>(blocks) / wall_s / collaborators;
  result.audio_late_p95 = percentile(late, 0.95);
  result.mbit_per_collaborator = static_cast<double>(bytes) * 8 / 1e6 / wall_s / collaborators;
  result.frames_per_second = static_cast<double>(frames) / wall_s / collaborators;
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
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 15.0;
  const int collaborators = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 16) : 4;
  std::vector<double> rates;
  for (int i = 3; i < argc; ++i) rates.push_back(std::max(0.0, std::atof(argv[i])));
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
      "1920x1080 window, 30 passes/s, sound on, %d collaborators, %.0f s per run; age: from a frame's "
      "cutting into chunks to its reassembly\n",
      collaborators, seconds);
  std::printf("%-8s %-10s %-7s %12s %9s %9s %9s %9s %11s %10s %9s\n", "scene", "link", "sent as",
              "Mbit/s each", "frames/s", "age p50", "age p95", "blocks/s", "sound gaps", "sound late",
              "host CPU");
  const struct {
    const char* name;
    std::vector<std::string> args;
  } scenes[] = {{"daw", {"--daw"}}, {"scroll", {"--daw", "--scroll"}}};
  for (const auto& scene : scenes) {
    std::vector<std::string> args = {"--class", "LinkBench", "--position", "0,0"};
    args.insert(args.end(), scene.args.begin(), scene.args.end());
    velarin::test::TestXClient client(args);
    if (!client.ready()) {
      std::fprintf(stderr, "link_bench: test client did not start\n");
      return 1;
    }
    for (double rate : rates) {
      const std::string link = rate > 0 ? std::to_string(static_cast<int>(rate)) + " Mbit/s" : "unlimited";
      if (!limit_link(rate)) {
        std::printf("%-8s %-10s (tc could not limit the link)\n", scene.name, link.c_str());
        continue;
      }
      const RunResult r = run(runtime, static_cast<std::uint32_t>(client.window()), collaborators, seconds,
                              *host_factory, *receiver_factory, receiver_tids);
      limit_link(0);
      if (!r.ok) {
        std::printf("%-8s %-10s (setup failed)\n", scene.name, link.c_str());
        continue;
      }
      std::printf("%-8s %-10s %-7s %12.2f %9.1f %6.0f ms %6.0f ms %9.1f %4llu/%4.0fms %7.0f ms %8.0f%%\n",
                  scene.name, link.c_str(), "whole", r.mbit_per_collaborator, r.frames_per_second, r.age_p50,
                  r.age_p95, r.audio_blocks_per_second, static_cast<unsigned long long>(r.audio_gaps),
                  r.audio_lost_ms, r.audio_late_p95, r.host_cpu_percent);
      std::fflush(stdout);
    }
  }
  return 0;
}
