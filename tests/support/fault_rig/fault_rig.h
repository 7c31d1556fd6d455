#pragma once
// The whole system as separate processes, each one ours to kill: a private X server with the test X
// client's windows, a private PulseAudio, velarin-signal over TLS on loopback, velarin-demo-host
// sharing every window of one class, and test collaborators that report what reaches them. Services
// are the rig's own, so taking one away disturbs no other test.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signal/signal_server_process.h"
#include "tcp_forwarder.h"
#include "test_process.h"
#include "velarin/shared/result.h"
#include "watched_process.h"

namespace velarin::faults {

inline constexpr const char* kSharedClass = "FaultShare";
inline constexpr const char* kPassword = "faults and all";

// A PulseAudio daemon with a runtime directory of its own and a 48 kHz null sink as default output.
class PrivatePulse {
 public:
  PrivatePulse();
  ~PrivatePulse();
  // Starts the daemon (again, after kill) in the same directory; false if it did not come up.
  bool start();
  void kill();  // SIGKILL, as a crash would
  std::string server() const { return "unix:" + (dir_ / "pulse" / "native").string(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<WatchedProcess> daemon_;
};

// One "status ..." line of a collaborator.
struct CollaboratorStatus {
  std::uint64_t frames = 0;
  std::optional<std::uint32_t> sequence;  // of the last complete frame
  std::uint64_t audio_blocks = 0;
  std::optional<std::uint64_t> first_sample;  // of the last audio block
  std::map<std::uint64_t, std::uint64_t> frames_by_window;
  bool channel_open = false;
  std::uint64_t audio_gaps = 0;  // discontinuities in the audio's first_sample
  std::map<std::uint64_t, std::vector<std::string>> sizes_by_window;  // "320x240", in the order they came

  std::uint64_t frames_of(std::uint64_t window) const {
    auto it = frames_by_window.find(window);
    return it == frames_by_window.end() ? 0 : it->second;
  }
};
std::optional<CollaboratorStatus> parse_status(const std::string& line);

// velarin-test-collaborator joined to the rig's session, printing its status four times a second.
struct Collaborator {
  std::unique_ptr<WatchedProcess> process;
  std::string id;

  // The latest status, once one satisfies `condition` (the latest one only is judged).
  template <class F>
  std::optional<CollaboratorStatus> wait_until(F condition, std::chrono::milliseconds timeout) const {
    std::optional<CollaboratorStatus> seen;
    process->wait_for_last(
        "status ",
        [&](const std::string& line) {
          auto status = parse_status(line);
          if (status && condition(*status)) seen = status;
          return seen.has_value();
        },
        timeout);
    return seen;
  }
  std::optional<CollaboratorStatus> latest() const {
    return wait_until([](const CollaboratorStatus&) { return true; }, std::chrono::milliseconds(0));
  }
};

struct RigOptions {
  int windows = 2;
  std::chrono::seconds host_lifetime{600};
  // Given to velarin-signal as well, e.g. {"--resume-grace-secs", "15"}.
  std::vector<std::string> server_args;
  // The host reaches the server through a forwarder the test can cut; collaborators go direct.
  bool host_through_forwarder = false;
};

class FaultRig {
 public:
  FaultRig() = default;
  ~FaultRig();
  FaultRig(const FaultRig&) = delete;
  FaultRig& operator=(const FaultRig&) = delete;

  // Brings everything up to a host with a session code; the error says what did not come up.
  Status start(RigOptions options = {});
  // A collaborator that has joined (its id known); `args` go to the program as well.
  Result<Collaborator> join(std::vector<std::string> args = {});

  // A window of the shared class at a place of its own; ready() once drawn.
  std::unique_ptr<velarin::test::TestXClient> open_window(const std::string& cls = kSharedClass,
                                                          const std::string& size = "320x240");

  velarin::test::PrivateXServer& x() { return *x_; }
  PrivatePulse& pulse() { return *pulse_; }
  velarin::testing::SignalServerProcess& server() { return *server_; }
  // Kills velarin-signal (SIGKILL) and starts a new one on the same port, knowing nothing of before.
  Status restart_server();
  // Between the host and the server, when the options asked for one.
  velarin::testing::TcpForwarder* forwarder() { return forwarder_.get(); }
  WatchedProcess& host() { return *host_; }
  const std::string& session() const { return session_; }
  // The shared windows in the host's order.
  std::vector<std::unique_ptr<velarin::test::TestXClient>>& windows() { return windows_; }

 private:
  std::unique_ptr<velarin::test::PrivateXServer> x_;
  std::unique_ptr<velarin::test::ScopedDisplay> display_;
  std::unique_ptr<PrivatePulse> pulse_;
  std::unique_ptr<velarin::testing::SignalServerProcess> server_;
  std::vector<std::string> server_args_;
  std::unique_ptr<velarin::testing::TcpForwarder> forwarder_;
  std::vector<std::unique_ptr<velarin::test::TestXClient>> windows_;
  std::unique_ptr<WatchedProcess> host_;
  std::string session_;
  int placed_ = 0;
};

// CPU seconds `pid` uses over `span` (a bounded sample), or nothing if it ended meanwhile.
std::optional<double> cpu_used_over(pid_t pid, std::chrono::milliseconds span);

}  // namespace velarin::faults
