// Across a link of limited rate: the loopback of this test's own network namespace limited with tbf
// (standing for the host's upload), a collaborator that takes regions and acknowledges them watches a
// workstation scene while sound plays. Its sound must come without a gap and its picture must stay
// young: the host holds its video rather than queue seconds of it in the transport.
// Runs in a namespace of its own (see CMakeLists.txt): the limit would slow every test beside it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_session.h"

namespace velarin::e2e {
namespace {

using namespace std::chrono_literals;
using collaborator::CollaboratorState;

// The limit goes on the loopback of a namespace that has nothing else, never on the machine's own.
bool in_loopback_only_namespace() {
  std::ifstream devices("/proc/net/dev");  // this process's namespace
  std::string line;
  int interfaces = 0;
  bool loopback = false;
  for (int row = 0; std::getline(devices, line); ++row) {
    const auto colon = line.find(':');
    if (row < 2 || colon == std::string::npos) continue;
    const auto name_start = line.find_first_not_of(' ');
    ++interfaces;
    loopback = loopback || line.substr(name_start, colon - name_start) == "lo";
  }
  return loopback && interfaces == 1;
}

double percentile(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) * static_cast<std::size_t>(p) / 100];
}

using LinkLimited = E2eSession;

TEST_F(LinkLimited, AtTenMbitSoundHasNoGapAndThePictureStaysYoung) {
  ASSERT_TRUE(in_loopback_only_namespace()) << "needs a network namespace with only lo";
  velarin::test::TestXClient daw({"--class", "VelarinE2eDaw", "--title", "Arrangement", "--size", "1920x1080",
                                  "--position", "0,0", "--daw"});
  ASSERT_TRUE(daw.ready());
  ASSERT_TRUE(runtime.run(handle->streaming_manager()->add_capture_window(daw.window())));

  auto c = join({"regions", "acks"});
  ASSERT_TRUE(c);
  const ClientId id = c->state().client_id;
  ASSERT_TRUE(wait_for_event("client_connected", id));
  grant(id, PermissionLevel::Observe);
  ASSERT_TRUE(c->wait_until([](const CollaboratorState& s) { return s.passes_applied >= 10; }, 30s))
      << c->state().failure;

  ASSERT_EQ(std::system("tc qdisc add dev lo root tbf rate 10mbit burst 64kb latency 200ms"), 0);
  const auto tone = write_tone(25);
  velarin::test::ChildProcess player({"paplay", tone.string()}, false);
  ASSERT_TRUE(player.started());
  std::this_thread::sleep_for(3s);  // the link's queue settles, the sound starts

  const CollaboratorState before = c->state();
  const std::size_t ages_before = c->picture_ages_ms().size();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(15s);
  CollaboratorState after = c->state();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::vector<double> all = c->picture_ages_ms();
  const std::vector<double> ages(all.begin() + static_cast<std::ptrdiff_t>(std::min(ages_before, all.size())),
                                 all.end());
  player.stop();
  std::filesystem::remove(tone);
  (void)std::system("tc qdisc del dev lo root");

  const auto gaps = after.media.audio_discontinuities - before.media.audio_discontinuities;
  const auto blocks = after.media.audio_blocks - before.media.audio_blocks;
  const double age_p95 = percentile(ages, 95);
  const auto wholes = after.frames_by_window[daw.window()] - before.frames_by_window.at(daw.window());
  std::printf(
      "10 Mbit/s, %.1f s: %zu updates (%.1f/s, %llu whole frames), picture age p50 %.0f / p95 %.0f / max "
      "%.0f ms, "
      "%llu sound blocks, %llu gaps\n",
      seconds, ages.size(), double(ages.size()) / seconds, static_cast<unsigned long long>(wholes),
      percentile(ages, 50), age_p95, percentile(ages, 100), static_cast<unsigned long long>(blocks),
      static_cast<unsigned long long>(gaps));
  EXPECT_EQ(gaps, 0u);
  EXPECT_GT(double(blocks), 40 * seconds) << "the sound kept coming";
  EXPECT_GT(double(ages.size()), 5 * seconds) << "the picture kept coming";
  EXPECT_LT(age_p95, 300.0);
  EXPECT_EQ(after.passes_refused, 0u);
}

}  // namespace
}  // namespace velarin::e2e
