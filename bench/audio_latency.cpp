// Audio path benchmark (not a test): block latency from the output monitor to the packet at the
// collaborator's stack, p50/p95, and the CPU the audio path costs.
//   scripts/with-services build/bench/audio_bench [seconds]
//
// Latency. A ramp is played into the default sink, so every sample value identifies its position.
// A reference recording of the same monitor reads 24-frame pieces and notes when each value
// arrived in this process: that is when the monitor handed the sample over. The real audio task
// and distributor send to a collaborator on loopback; for each packet, latency = arrival at the
// collaborator - arrival of the block's last sample at the reference. It includes the stack's
// loopback delivery, so it bounds "handed to the stack" from above.
//
// CPU. Process CPU time per wall second with the audio task and distributor running, minus the
// same set-up (tone, reference recording, connected peer) without them.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "network/peer_connection.h"
#include "streaming/audio/audio_pipeline.h"
#include "testing/answering_peer.h"
#include "testing/loopback_peers.h"
#include "testing/runtime.h"

namespace {

namespace asio = boost::asio;
using namespace velarin;
using namespace velarin::host;
using velarin::host::testing::to_candidate_init;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRampPeriod = 24000;  // frames; each step is larger than a 16-bit sink's quantum

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}
int key_of(float sample) {
  return std::clamp(static_cast<int>(std::lround(sample * 32768.0f)), -32768, 32767) + 32768;
}

pa_simple* open_simple(pa_stream_direction_t direction, const char* device, std::uint32_t fragment) {
  pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = direction == PA_STREAM_PLAYBACK ? 4 * 3840 : static_cast<std::uint32_t>(-1);
  attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = fragment;
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "audio bench", direction, device, "bench", &sample_format, nullptr,
                               &attr, &error);
  if (!s) std::fprintf(stderr, "PulseAudio: %s\n", pa_strerror(error));
  return s;
}

struct Background {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<std::vector<std::int64_t>> arrivals = std::vector<std::vector<std::int64_t>>(65536);

  void start() {
    threads.emplace_back([this] {  // the ramp
      pa_simple* s = open_simple(PA_STREAM_PLAYBACK, nullptr, static_cast<std::uint32_t>(-1));
      if (!s) return;
      std::vector<float> chunk(480 * 2);
      for (std::uint64_t n = 0; !stop;) {
        for (int i = 0; i < 480; ++i, ++n) {
          chunk[2 * i] = chunk[2 * i + 1] = -0.9f + 1.8f * static_cast<float>(n % kRampPeriod) / kRampPeriod;
        }
        int e = 0;
        if (pa_simple_write(s, chunk.data(), chunk.size() * sizeof(float), &e) < 0) break;
      }
      pa_simple_free(s);
    });
    threads.emplace_back([this] {  // the reference recording
      pa_simple* s = open_simple(PA_STREAM_RECORD, "@DEFAULT_MONITOR@", 3840);
      if (!s) return;
      float piece[24 * 2];
      while (!stop) {
        int e = 0;
        if (pa_simple_read(s, piece, sizeof piece, &e) < 0) break;
        const std::int64_t t = now_us();
        std::lock_guard lock(mutex);
        for (int i = 0; i < 24; ++i) arrivals[key_of(piece[2 * i])].push_back(t);
      }
      pa_simple_free(s);
    });
  }
  ~Background() {
    stop = true;
    for (auto& t : threads) t.join();
  }
  // When the monitor handed over the sample with this value, nearest before `before`.
  std::optional<std::int64_t> arrival(int key, std::int64_t before) {
    std::lock_guard lock(mutex);
    const auto& times = arrivals[key];
    auto it =
        std::upper_bound(times.begin(), times.end(), before + 2000);  // the reference may wake a bit late
    if (it == times.begin()) return std::nullopt;
    return *std::prev(it);
  }
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const IceConfig ice{{IceServer::stun("stun:127.0.0.1:3478")}};
  auto factory = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
  if (!factory) return std::fprintf(stderr, "%s\n", factory.message().c_str()), 1;

  struct Received {
    int key;
    std::int64_t at;
    std::size_t size;
  };
  std::mutex received_mutex;
  std::vector<Received> received;
  received.reserve(static_cast<std::size_t>(seconds) * 150);
  auto remote = AnsweringPeer::create(ice, *factory, [&](std::span<const std::uint8_t> message, bool) {
    const std::int64_t at = now_us();
    if (message.size() < 23 + 8 || message[0] != 2) return;
    float last_left;
    std::memcpy(&last_left, message.data() + message.size() - 8, sizeof last_left);
    std::lock_guard lock(received_mutex);
    received.push_back({key_of(last_left), at, message.size()});
  });
  auto host = PeerConnection::with_ice_config(ice, *factory);
  if (!remote || !host || !(*host)->create_data_channel())
    return std::fprintf(stderr, "peer set-up failed\n"), 1;
  auto offer = (*host)->create_offer();
  auto answer = offer ? (*remote)->answer(*offer) : Result<std::string>(make_error("no offer"));
  if (!answer || !(*host)->set_remote_answer(*answer)) return std::fprintf(stderr, "negotiation failed\n"), 1;
  for (auto end = Clock::now() + 10s; Clock::now() < end && !(*host)->is_data_channel_ready();) {
    for (auto& c : (*host)->drain_ice_candidates()) (void)(*remote)->add_ice_candidate(to_candidate_init(c));
    for (auto& j : (*remote)->drain_ice_candidates()) (void)(*host)->add_ice_candidate(j);
    std::this_thread::sleep_for(10ms);
  }
  if (!(*host)->is_data_channel_ready()) return std::fprintf(stderr, "channel did not open\n"), 1;

  Background background;
  background.start();
  std::this_thread::sleep_for(2s);  // the monitor's first data takes up to 2 s

  // Baseline: everything but the audio path.
  double cpu0 = cpu_seconds();
  auto wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double baseline =
      (cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - wall0).count();

  asio::thread_pool pool(2);
  host::testing::Runtime runtime;
  auto peers = std::make_shared<PeerMap>();
  runtime.run([&]() -> asio::awaitable<void> {
    auto access = co_await peers->write();
    access->emplace(ClientId::random(), PeerState{std::move(*host), nullptr});
  }());
  auto queue = make_queue<AudioBlock>(kAudioQueueCapacity);
  start_audio_distributor(pool.get_executor(), std::move(queue.receiver), peers);
  start_audio_task(pool.get_executor(), std::move(queue.sender));
  std::this_thread::sleep_for(2s);  // capture start and first data
  {
    std::lock_guard lock(received_mutex);
    received.clear();
  }
  cpu0 = cpu_seconds();
  wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double with_audio =
      (cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - wall0).count();

  std::vector<Received> packets;
  {
    std::lock_guard lock(received_mutex);
    packets = received;
  }
  std::vector<double> latencies_ms;
  std::size_t unmatched = 0;
  for (const auto& p : packets) {
    auto from = background.arrival(p.key, p.at);
    if (!from || p.at - *from > 250'000) {
      ++unmatched;
      continue;
    }
    latencies_ms.push_back(static_cast<double>(p.at - *from) / 1000.0);
  }
  std::printf("audio path over %d s: %zu packets of %zu bytes (%zu unmatched)\n", seconds, packets.size(),
              packets.empty() ? 0 : packets.front().size, unmatched);
  std::printf(
      "block latency, monitor -> collaborator's stack on loopback: p50 %.2f ms, p95 %.2f ms, max %.2f ms\n",
      percentile(latencies_ms, 0.5), percentile(latencies_ms, 0.95), percentile(latencies_ms, 1.0));
  std::printf("CPU: %.1f%% of one core with the audio path, %.1f%% without: audio path %.1f%%\n",
              with_audio * 100, baseline * 100, (with_audio - baseline) * 100);

  queue.queue->close();
  std::this_thread::sleep_for(300ms);
  runtime.run([&]() -> asio::awaitable<void> {
    auto access = co_await peers->write();
    access->clear();
  }());
  return 0;
}
