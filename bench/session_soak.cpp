// A long session with collaborators coming and going: velarin-demo-host sharing a window of a private X
// server (with a private PulseAudio), one collaborator staying all along and another joining every 30 s
// and leaving 20 s later. Every 5 s it samples the host's resident memory, threads and open files from
// /proc and prints them; at the end it says whether each stays flat after the first minute (the last
// minute against the second, at the same phases of the joining and leaving).
//   scripts/with-services build/bench/session_soak [minutes, default 10]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "fault_rig.h"
#include "proc_stats.h"

using namespace velarin::faults;
using namespace std::chrono_literals;

namespace {

constexpr auto kSampleEvery = 5s;
constexpr auto kChurnEvery = 30s;
constexpr int kChurnStaySeconds = 20;
constexpr std::size_t kPerMinute = 60s / kSampleEvery;

struct Sample {
  double at_seconds = 0;
  ProcStats host;
  std::uint64_t steady_frames = 0;
  int collaborators = 0;
};

template <class F>
std::vector<double> series(const std::vector<Sample>& samples, std::size_t from, std::size_t count, F field) {
  std::vector<double> out;
  for (std::size_t i = from; i < from + count && i < samples.size(); ++i) out.push_back(field(samples[i]));
  return out;
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}
double max_of(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
  if (minutes < 3 || minutes > 600) {
    std::fprintf(stderr, "usage: session_soak [minutes, 3..600, default 10]\n");
    return 2;
  }
  FaultRig rig;
  if (auto started = rig.start({.windows = 1, .host_lifetime = std::chrono::seconds(minutes * 60 + 120)});
      !started) {
    std::fprintf(stderr, "session_soak: %s\n", started.message().c_str());
    return 1;
  }
  auto steady = rig.join();
  if (!steady) {
    std::fprintf(stderr, "session_soak: %s\n", steady.message().c_str());
    return 1;
  }

  std::vector<std::unique_ptr<Collaborator>> churn;
  std::vector<Sample> samples;
  int joins = 0, failed_joins = 0;
  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + std::chrono::minutes(minutes);
  auto next_churn = begin;
  auto next_sample = begin + kSampleEvery;
  std::printf("%8s %10s %8s %6s %14s %14s\n", "seconds", "rss MiB", "threads", "files", "collaborators",
              "steady frames");
  while (std::chrono::steady_clock::now() < end) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_churn) {
      next_churn += kChurnEvery;
      ++joins;
      auto joined = rig.join({"--seconds", std::to_string(kChurnStaySeconds)});
      if (joined) {
        churn.push_back(std::make_unique<Collaborator>(std::move(*joined)));
      } else {
        ++failed_joins;
        std::fprintf(stderr, "session_soak: %s\n", joined.message().c_str());
      }
    }
    std::erase_if(churn, [](const auto& c) { return c->process->wait_exit(0ms).has_value(); });
    if (now >= next_sample) {
      next_sample += kSampleEvery;
      auto stats = read_proc_stats(rig.host().pid());
      if (!stats) {
        std::fprintf(stderr, "session_soak: the host is gone:\n%s", rig.host().output().c_str());
        return 1;
      }
      Sample s{std::chrono::duration<double>(now - begin).count(), *stats, 0, 1 + int(churn.size())};
      if (auto status = steady->latest()) s.steady_frames = status->frames;
      samples.push_back(s);
      std::printf("%8.0f %10.1f %8d %6d %14d %14llu\n", s.at_seconds, double(s.host.rss_kib) / 1024,
                  s.host.threads, s.host.open_files, s.collaborators, (unsigned long long)s.steady_frames);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(100ms);
  }

  // The second minute against the last one: both hold two whole join-and-leave cycles.
  const std::size_t second = kPerMinute, last = samples.size() - kPerMinute;
  const auto rss = [](const Sample& s) { return double(s.host.rss_kib) / 1024; };
  const auto threads = [](const Sample& s) { return double(s.host.threads); };
  const auto files = [](const Sample& s) { return double(s.host.open_files); };
  const double rss_before = mean(series(samples, second, kPerMinute, rss));
  const double rss_after = mean(series(samples, last, kPerMinute, rss));
  // Allocator arenas settle in steps; a couple of MiB either way is no trend.
  const bool rss_flat = rss_after <= rss_before + std::max(2.0, rss_before * 0.02);
  const double threads_before = max_of(series(samples, second, kPerMinute, threads));
  const double threads_after = max_of(series(samples, last, kPerMinute, threads));
  const double files_before = max_of(series(samples, second, kPerMinute, files));
  const double files_after = max_of(series(samples, last, kPerMinute, files));
  const bool frames_flowing = samples.back().steady_frames > samples[last].steady_frames;

  std::size_t left = 0;
  for (const auto& line : rig.host().lines()) left += line.find("[INFO] Peer left: ") != std::string::npos;
  std::printf("\n%d joins (%d failed), %zu leaves seen by the host, over %d minutes\n", joins, failed_joins,
              left, minutes);
  std::printf("rss MiB, mean:   minute 2 %.1f, last minute %.1f -> %s\n", rss_before, rss_after,
              rss_flat ? "flat" : "GROWING");
  std::printf("threads, peak:   minute 2 %.0f, last minute %.0f -> %s\n", threads_before, threads_after,
              threads_after <= threads_before ? "flat" : "GROWING");
  std::printf("open files, peak: minute 2 %.0f, last minute %.0f -> %s\n", files_before, files_after,
              files_after <= files_before ? "flat" : "GROWING");
  std::printf("steady collaborator still receiving frames: %s\n", frames_flowing ? "yes" : "NO");
  const bool flat = rss_flat && threads_after <= threads_before && files_after <= files_before &&
                    frames_flowing && failed_joins == 0;
  std::printf("all flat after the first minute: %s\n", flat ? "yes" : "no");
  return flat ? 0 : 1;
}
