// Faults in the running system, each injected into a session of real processes: velarin-signal, a
// headless host sharing two windows of a private X server with the sound of a private PulseAudio, and
// two collaborators streaming. Each row says what users would expect to see afterwards.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "fault_rig.h"
#include "proc_stats.h"

namespace velarin::faults {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHostLog = "[app_lib::host] ";
constexpr const char* kEngineLog = "[velarin_host::streaming] ";
constexpr const char* kReconnecting = "UI event server_reconnecting";
constexpr const char* kReconnected = "UI event server_reconnected";
// A thread in a busy loop takes a core whenever it can get one; a quiet host takes a few percent.
// Over a 3 s sample, 1.5 s of CPU beyond what the host used before the fault is a spin, whatever the
// machine's load.
constexpr auto kCpuSample = 3s;
constexpr double kSpinCpuSeconds = 1.5;
// The stopped collaborator's backlog is bounded by the host's queues, not by how long it sleeps.
constexpr std::uint64_t kBacklogLimitKib = 16 * 1024;
// "Live": within two seconds of what the collaborator that never stopped receives at the same time.
constexpr std::uint32_t kLiveFrames = 2 * 30;
constexpr std::uint64_t kLiveSamples = 2 * 48000;
// How soon after it continues a stopped collaborator is live, whatever the stop's length.
constexpr auto kLiveAfterContinue = 2s;

// A collaborator whose connection drops keeps its place this long before the host hears it left.
RigOptions short_grace(const char* seconds = "2") {
  RigOptions options;
  options.server_args = {"--resume-grace-secs", seconds};
  return options;
}

class FaultSession;
struct Fault {
  const char* name;
  std::function<void(FaultSession&)> inject_and_check;
  RigOptions rig = short_grace();
};

void PrintTo(const Fault& fault, std::ostream* out) {
  *out << fault.name;
}

class FaultSession : public ::testing::Test {
 public:
  virtual RigOptions rig_options() const { return short_grace(); }

  void SetUp() override {
    auto started = rig.start(rig_options());
    ASSERT_TRUE(started.ok()) << started.message();
    // The first collaborator holds the left button down in the first window and keeps it there.
    // Both stay when the signaling server goes, so a row can see what the host does with them then.
    auto a = rig.join({"--press", "40,30", "--outlive-server", "yes"});
    ASSERT_TRUE(a.ok()) << a.message();
    holder = std::move(*a);
    auto b = rig.join({"--outlive-server", "yes"});
    ASSERT_TRUE(b.ok()) << b.message();
    other = std::move(*b);
    for (Collaborator* c : {&holder, &other}) {
      ASSERT_TRUE(c->wait_until(
          [](const auto& s) { return s.frames_by_window.size() == 2 && s.audio_blocks >= 10; }, 30s))
          << "no frames of both windows and sound at " << c->id << ":\n"
          << c->process->output() << "\nhost:\n"
          << rig.host().output();
    }
    ASSERT_TRUE(rig.windows()[0]->process().wait_for_line("press 1 40 30", 10s))
        << "the button did not land:\n"
        << holder.process->output() << "\nhost:\n"
        << rig.host().output();
    baseline_cpu = cpu_used_over(rig.host().pid(), kCpuSample).value_or(0);
  }

  // Waits until `c` has received `frames` more frames and `blocks` more audio blocks than now.
  ::testing::AssertionResult keeps_receiving(const Collaborator& c, std::uint64_t frames,
                                             std::uint64_t blocks, std::chrono::milliseconds limit = 20s) {
    const auto now = c.latest();
    if (!now) return ::testing::AssertionFailure() << c.id << " reports nothing";
    if (c.wait_until(
            [&](const auto& s) {
              return s.frames >= now->frames + frames && s.audio_blocks >= now->audio_blocks + blocks;
            },
            limit))
      return ::testing::AssertionSuccess();
    const auto last = c.latest();
    return ::testing::AssertionFailure()
           << c.id << " went from " << now->frames << " frames, " << now->audio_blocks << " blocks to "
           << last->frames << ", " << last->audio_blocks;
  }

  ::testing::AssertionResult host_not_spinning() {
    const auto used = cpu_used_over(rig.host().pid(), kCpuSample);
    if (!used) return ::testing::AssertionFailure() << "the host is gone:\n" << rig.host().output();
    if (*used <= baseline_cpu + kSpinCpuSeconds) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the host used " << *used << " s of CPU in 3 s (before the fault: " << baseline_cpu << " s)";
  }

  // Still running, then ends on request with status 0: it neither crashed nor hangs.
  void host_ends_cleanly() {
    EXPECT_FALSE(rig.host().wait_exit(0ms)) << "the host ended by itself:\n" << rig.host().output();
    rig.host().signal(SIGTERM);
    const auto status = rig.host().wait_exit(15s);
    ASSERT_TRUE(status) << "the host did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status) << "\n"
                                                                 << rig.host().output();
  }

  // Checked every second over `span`: each collaborator's frame and audio block counts grew since the
  // second before, and its sound ran on without a discontinuity.
  ::testing::AssertionResult streams_throughout(std::chrono::milliseconds span) {
    std::vector<std::pair<Collaborator*, CollaboratorStatus>> seen;
    std::vector<std::uint64_t> gaps;
    for (Collaborator* c : {&holder, &other}) {
      const auto now = c->latest();
      if (!now) return ::testing::AssertionFailure() << c->id << " reports nothing";
      seen.emplace_back(c, *now);
      gaps.push_back(now->audio_gaps);
    }
    const auto until = std::chrono::steady_clock::now() + span;
    for (int second = 1; std::chrono::steady_clock::now() < until && second <= 120; ++second) {
      std::this_thread::sleep_for(1s);
      for (std::size_t i = 0; i < seen.size(); ++i) {
        auto& [c, before] = seen[i];
        const auto now = c->latest();
        if (now->frames <= before.frames || now->audio_blocks <= before.audio_blocks ||
            now->audio_gaps != gaps[i])
          return ::testing::AssertionFailure()
                 << c->id << " in second " << second << ": from " << before.frames << " frames, "
                 << before.audio_blocks << " blocks to " << now->frames << ", " << now->audio_blocks << " ("
                 << now->audio_gaps - gaps[i] << " new sound gaps)";
        before = *now;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // The collaborators' channels close and nothing more arrives: the host ended its media.
  void media_stops() {
    std::vector<CollaboratorStatus> closed;
    for (Collaborator* c : {&holder, &other}) {
      auto seen = c->wait_until([](const CollaboratorStatus& s) { return !s.channel_open; }, 10s);
      ASSERT_TRUE(seen) << c->id << " still has its channel: " << c->process->lines().back() << "\nhost:\n"
                        << rig.host().output();
      closed.push_back(*seen);
    }
    std::this_thread::sleep_for(1s);
    for (std::size_t i = 0; i < closed.size(); ++i) {
      const auto now = (i == 0 ? holder : other).latest();
      EXPECT_EQ(now->frames, closed[i].frames) << "frames after the channel closed";
      EXPECT_EQ(now->audio_blocks, closed[i].audio_blocks) << "sound after the channel closed";
    }
  }

  std::size_t host_lines_with(const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : rig.host().lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  FaultRig rig;
  Collaborator holder, other;
  double baseline_cpu = 0;
};

class Faults : public FaultSession, public ::testing::WithParamInterface<Fault> {
 public:
  RigOptions rig_options() const override { return GetParam().rig; }
};

TEST_P(Faults, UsersSeeWhatTheyExpect) {
  GetParam().inject_and_check(*this);
}

void signaling_server_killed(FaultSession& t) {
  ::kill(t.rig.server().pid(), SIGKILL);
  // Nobody answers the host's tries to resume; when the grace (2 s here) runs out, the session ends.
  ASSERT_TRUE(t.rig.host().wait_for(
      std::string(kHostLog) + "[WARN] Lost the connection to the signaling server", 15s))
      << t.rig.host().output();
  ASSERT_TRUE(t.rig.host().wait_for(
      R"(UI event session_ended {"reason":"The connection to the signaling server was lost"})", 15s))
      << t.rig.host().output();
  // The collaborators are still there, but the session is over: the host ends its media to them (their
  // channels close) instead of streaming on to people it can no longer admit, remove or hear from.
  std::vector<CollaboratorStatus> closed;
  for (Collaborator* c : {&t.holder, &t.other}) {
    auto seen = c->wait_until([](const CollaboratorStatus& s) { return !s.channel_open; }, 10s);
    ASSERT_TRUE(seen) << c->id << " still has its channel: " << c->process->lines().back() << "\nhost:\n"
                      << t.rig.host().output();
    closed.push_back(*seen);
  }
  // What the first one held is let go with the session.
  EXPECT_TRUE(t.rig.windows()[0]->process().wait_for_line("release 1 ", 10s)) << "the button is still held";
  EXPECT_TRUE(t.host_not_spinning());
  for (const auto& [c, then] : {std::pair{&t.holder, closed[0]}, std::pair{&t.other, closed[1]}}) {
    EXPECT_FALSE(c->process->wait_exit(0ms)) << c->id << " was to outlive the server";
    const auto now = c->latest();
    EXPECT_EQ(now->frames, then.frames) << c->id << ": frames after its channel closed";
    EXPECT_EQ(now->audio_blocks, then.audio_blocks) << c->id << ": sound after its channel closed";
  }
  t.host_ends_cleanly();
}

void collaborator_killed(FaultSession& t) {
  t.holder.process->signal(SIGKILL);
  ASSERT_TRUE(t.rig.host().wait_for(std::string(kHostLog) + "[INFO] Peer left: " + t.holder.id, 30s))
      << t.rig.host().output();
  // What it held is let go, and its peer with it.
  EXPECT_TRUE(t.rig.windows()[0]->process().wait_for_line("release 1 ", 10s)) << "the button is still held";
  EXPECT_TRUE(t.rig.host().wait_for("UI event client_disconnected", 5s));
  EXPECT_TRUE(t.keeps_receiving(t.other, 30, 50));
  EXPECT_EQ(t.host_lines_with("Failed to"), 0u) << t.rig.host().output();
  t.host_ends_cleanly();
}

void collaborator_stopped(FaultSession& t, std::chrono::seconds stop) {
  const auto before = read_proc_stats(t.rig.host().pid());
  ASSERT_TRUE(before);
  // The first collaborator's frame rate before the fault, for comparison.
  const auto rate_from = t.holder.latest();
  const auto rate_from_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);
  const auto rate_to = t.holder.latest();
  const double fps_before =
      double(rate_to->frames - rate_from->frames) /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - rate_from_at).count();

  t.other.process->signal(SIGSTOP);
  const auto stopped_at = std::chrono::steady_clock::now();
  const auto at_stop = t.holder.latest();
  // The first one goes on all along: at the same frame rate, its sound without a break.
  EXPECT_TRUE(t.keeps_receiving(t.holder, 30, 50));
  std::this_thread::sleep_until(stopped_at + stop);
  const auto at_end = t.holder.latest();
  const double stall = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
  const double fps = double(at_end->frames - at_stop->frames) / stall;
  const double blocks_per_second = double(at_end->audio_blocks - at_stop->audio_blocks) / stall;
  const auto gaps = at_end->audio_gaps - at_stop->audio_gaps;
  std::printf(
      "the first collaborator over the %.1f s stall: %.1f fps (%.1f before), %.1f audio blocks/s, %llu "
      "audio discontinuities\n",
      stall, fps, fps_before, blocks_per_second, static_cast<unsigned long long>(gaps));
  EXPECT_EQ(gaps, 0u) << "its sound broke off while the other was stopped";
  EXPECT_GE(blocks_per_second, 90.0) << "10 ms blocks come a hundred a second";
  // Against its own rate just before, so a loaded machine does not count; a pipeline held up by the
  // stopped one falls far below this.
  EXPECT_GE(fps, 0.6 * fps_before) << "its pictures slowed while the other was stopped";
  const auto after = read_proc_stats(t.rig.host().pid());
  ASSERT_TRUE(after);
  EXPECT_LT(after->rss_kib, before->rss_kib + kBacklogLimitKib)
      << "the host grew from " << before->rss_kib << " KiB to " << after->rss_kib << " KiB";

  t.other.process->signal(SIGCONT);
  const auto continued_at = std::chrono::steady_clock::now();
  // Picture and sound are live again: what arrives is what the other collaborator gets now, not the
  // backlog of the stop. The transport's retransmission wait must not have grown with the stop's length.
  const bool live =
      t.other
          .wait_until(
              [&](const CollaboratorStatus& s) {
                const auto now = t.holder.latest();
                if (!now || !now->sequence || !now->first_sample || !s.sequence || !s.first_sample)
                  return false;
                return *s.sequence + kLiveFrames >= *now->sequence &&
                       *s.first_sample + kLiveSamples >= *now->first_sample;
              },
              kLiveAfterContinue)
          .has_value();
  std::printf("stopped for %lld s: live %.2f s after it continued\n", static_cast<long long>(stop.count()),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - continued_at).count());
  EXPECT_TRUE(live) << "stopped collaborator: " << t.other.process->lines().back()
                    << "\nother: " << t.holder.process->lines().back();
  EXPECT_TRUE(t.keeps_receiving(t.other, 30, 50));
  t.host_ends_cleanly();
}

void shared_window_destroyed(FaultSession& t) {
  const auto first = t.rig.windows()[0]->window(), second = t.rig.windows()[1]->window();
  t.rig.windows()[0].reset();
  ASSERT_TRUE(t.rig.host().wait_for(std::string(kEngineLog) + "[INFO] Window " + std::to_string(first) +
                                        " was closed, removed from capture (now 1 windows)",
                                    10s))
      << t.rig.host().output();
  // Frames captured before it closed may still be on their way; newer ones arriving means they are in.
  ASSERT_TRUE(t.keeps_receiving(t.other, 30, 0));
  const auto closed = t.other.latest();
  ASSERT_TRUE(t.keeps_receiving(t.other, 30, 50));
  const auto later = t.other.latest();
  EXPECT_EQ(later->frames_of(first), closed->frames_of(first));
  EXPECT_GE(later->frames_of(second), closed->frames_of(second) + 30);

  // The last one too: nothing is left to capture, and that is said; sound goes on.
  t.rig.windows()[1].reset();
  EXPECT_TRUE(t.rig.host().wait_for("was closed, removed from capture (now 0 windows)", 10s));
  EXPECT_TRUE(t.keeps_receiving(t.other, 0, 50));
  EXPECT_TRUE(t.host_not_spinning());
  t.host_ends_cleanly();
}

void sound_server_killed(FaultSession& t) {
  t.rig.pulse().kill();
  ASSERT_TRUE(t.rig.host().wait_for("Audio capture ended, attempting restart", 10s)) << t.rig.host().output();
  EXPECT_TRUE(t.keeps_receiving(t.other, 30, 0)) << "video stopped with the sound";
  EXPECT_TRUE(t.host_not_spinning());
  ASSERT_TRUE(t.rig.pulse().start());
  EXPECT_TRUE(t.keeps_receiving(t.other, 0, 50, 40s)) << "no sound after the sound server came back:\n"
                                                      << t.rig.host().output();
  EXPECT_TRUE(t.keeps_receiving(t.holder, 30, 50));
  t.host_ends_cleanly();
}

void x_server_killed(FaultSession& t) {
  ::kill(t.rig.x().pid(), SIGKILL);
  ASSERT_TRUE(t.rig.host().wait_for(
      std::string(kEngineLog) + "[ERROR] Lost the connection to the display, stopping capture", 10s))
      << t.rig.host().output();
  // Capture stops once; the sound and the session go on until the host is told to stop. Counted after
  // the host has been watched for a while, so a report that comes back again is seen.
  EXPECT_TRUE(t.keeps_receiving(t.other, 0, 50));
  EXPECT_TRUE(t.host_not_spinning());
  EXPECT_TRUE(t.keeps_receiving(t.other, 0, 200));
  EXPECT_EQ(t.host_lines_with("Lost the connection to the display"), 1u) << t.rig.host().output();
  t.host_ends_cleanly();
}

void window_number_reused(FaultSession& t) {
  const auto first = t.rig.windows()[0]->window();
  // The host is held still while the window goes and another program's window gets its number (the X
  // server hands a departed client's numbers to the next client in its slot): when the host goes on,
  // the number it holds names a window nobody chose.
  t.rig.host().signal(SIGSTOP);
  struct GoOn {
    WatchedProcess& host;
    ~GoOn() { host.signal(SIGCONT); }
  } go_on{t.rig.host()};
  t.rig.windows()[0].reset();
  std::vector<std::unique_ptr<velarin::test::TestXClient>> others;
  for (int i = 0; i < 8 && (others.empty() || others.back()->window() != first); ++i) {
    others.push_back(t.rig.open_window("Intruder", "200x150"));
    ASSERT_TRUE(others.back()->ready());
  }
  ASSERT_EQ(others.back()->window(), first) << "no window of another program got the number back";
  t.rig.host().signal(SIGCONT);

  EXPECT_TRUE(t.rig.host().wait_for("Window " + std::to_string(first) + " was closed", 10s))
      << t.rig.host().output();
  ASSERT_TRUE(t.keeps_receiving(t.other, 60, 0));
  // The shared window was 320x240, the other program's is 200x150: not one frame of that size.
  for (Collaborator* c : {&t.holder, &t.other}) {
    const auto seen = c->latest();
    const auto sizes = seen->sizes_by_window.find(first);
    ASSERT_NE(sizes, seen->sizes_by_window.end());
    EXPECT_EQ(sizes->second, std::vector<std::string>{"320x240"})
        << c->id << ": the other program's window is streamed";
  }
  t.host_ends_cleanly();
}

void host_connection_cut(FaultSession& t) {
  auto& network = *t.rig.forwarder();
  const auto cut_at = std::chrono::steady_clock::now();
  network.cut();
  ASSERT_TRUE(t.rig.host().wait_for(kReconnecting, 5s)) << t.rig.host().output();
  // Five seconds without the server: the collaborators notice nothing.
  EXPECT_TRUE(t.streams_throughout(
      std::chrono::duration_cast<std::chrono::milliseconds>(cut_at + 5s - std::chrono::steady_clock::now())));
  network.restore();
  ASSERT_TRUE(t.rig.host().wait_for(kReconnected, 15s)) << t.rig.host().output();
  EXPECT_TRUE(
      t.rig.host().wait_for(std::string(kHostLog) + "[INFO] Resumed session: " + t.rig.session(), 1s));
  EXPECT_TRUE(t.streams_throughout(2s));
  EXPECT_EQ(t.host_lines_with("UI event session_ended"), 0u) << t.rig.host().output();
  // A collaborator that comes afterwards is admitted as usual.
  auto late = t.rig.join();
  ASSERT_TRUE(late.ok()) << late.message();
  EXPECT_TRUE(late->wait_until(
      [](const auto& s) { return s.frames_by_window.size() == 2 && s.audio_blocks >= 10; }, 30s))
      << late->process->output() << "\nhost:\n"
      << t.rig.host().output();
  EXPECT_EQ(t.host_lines_with("UI event client_connected"), 3u);
  t.host_ends_cleanly();
}

void host_connection_cut_past_the_grace(FaultSession& t) {
  t.rig.forwarder()->cut();
  const auto cut_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.rig.host().wait_for(kReconnecting, 5s)) << t.rig.host().output();
  ASSERT_TRUE(t.rig.host().wait_for(
      R"(UI event session_ended {"reason":"The connection to the signaling server was lost"})", 15s))
      << t.rig.host().output();
  EXPECT_GE(std::chrono::steady_clock::now() - cut_at, 2500ms) << "ended before the grace ran out";
  t.media_stops();
  EXPECT_EQ(t.host_lines_with(kReconnected), 0u);
  t.host_ends_cleanly();
}

void signaling_server_restarted(FaultSession& t) {
  const auto killed_at = std::chrono::steady_clock::now();
  auto restarted = t.rig.restart_server();
  ASSERT_TRUE(restarted.ok()) << restarted.message();
  // Told at once by the server it reaches again, long before the grace (30 s) would run out.
  ASSERT_TRUE(t.rig.host().wait_for(
      R"(UI event session_ended {"reason":"The session ended because the signaling server restarted"})", 15s))
      << t.rig.host().output();
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 10s);
  t.media_stops();
  t.host_ends_cleanly();
}

const Fault kFaults[] = {
    {"SignalingServerKilled", signaling_server_killed},
    {"HostServerConnectionCutFor5s",
     host_connection_cut,
     {.server_args = {"--resume-grace-secs", "15"}, .host_through_forwarder = true}},
    {"HostServerConnectionCutPastTheGrace",
     host_connection_cut_past_the_grace,
     {.server_args = {"--resume-grace-secs", "3"}, .host_through_forwarder = true}},
    {"SignalingServerRestarted", signaling_server_restarted, {.server_args = {"--resume-grace-secs", "30"}}},
    {"CollaboratorKilled", collaborator_killed},
    {"CollaboratorStoppedFor5s", [](FaultSession& t) { collaborator_stopped(t, 5s); }},
    {"CollaboratorStoppedFor10s", [](FaultSession& t) { collaborator_stopped(t, 10s); }},
    {"CollaboratorStoppedFor20s", [](FaultSession& t) { collaborator_stopped(t, 20s); }},
    {"CollaboratorStoppedFor30s", [](FaultSession& t) { collaborator_stopped(t, 30s); }},
    {"SharedWindowDestroyed", shared_window_destroyed},
    {"SoundServerKilled", sound_server_killed},
    {"XServerKilled", x_server_killed},
    {"WindowNumberReusedByAnotherProgram", window_number_reused},
};

INSTANTIATE_TEST_SUITE_P(Row, Faults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velarin::faults
