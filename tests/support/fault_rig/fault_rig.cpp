/*
 * Brings up an X server, PulseAudio, a signalling server, windows and a host in that order,
 * because the host's arguments need the server's URL and certificate, the sound socket and windows
 * that are already drawn. start() has to succeed before join() or restart_server(), since both
 * dereference the server it creates. What the host and collaborators do is learned from the lines
 * they print: a wait for a piece of text, then parsing by position or through parse_status().
 */
#include "fault_rig.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "proc_stats.h"

namespace velarin::faults {

using namespace std::chrono_literals;

namespace {

// Connects rather than looking for the file, since a socket file can exist with nobody listening
// on it. The probe connection is closed at once.
bool accepts_connections(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is never written, so the copied path stays
  // terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PrivatePulse::PrivatePulse() {
  // mkdtemp() replaces the X's in place, so the pattern has to be a writable array. On failure
  // dir_ stays empty, which start() answers with false and the destructor takes as nothing to
  // remove.
  char pattern[] = "/tmp/velarin-faults-pulse.XXXXXX";
  if (const char* made = ::mkdtemp(pattern)) dir_ = made;
}

PrivatePulse::~PrivatePulse() {
  // The daemon ends before its directory is deleted, so it cannot write there during the removal.
  daemon_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool PrivatePulse::start() {
  if (dir_.empty()) return false;
  // A killed daemon leaves its socket and pid file behind; the new one must not mistake them.
  std::error_code ec;
  // On a first start neither file exists, and remove() then just returns false; with an error_code
  // no other failure throws either.
  std::filesystem::remove(dir_ / "pulse" / "native", ec);
  std::filesystem::remove(dir_ / "pulse" / "pid", ec);
  // The new process is spawned before the assignment destroys the old WatchedProcess, so a running
  // daemon has to be ended with kill() before start() is called again.
  daemon_ = std::make_unique<WatchedProcess>(
      std::vector<std::string>{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
                               "--load=module-native-protocol-unix",
                               "--load=module-null-sink sink_name=fsink rate=48000 channels=2",
                               "--load=module-always-sink"},
      std::vector<std::string>{"XDG_RUNTIME_DIR=" + dir_.string(), "PULSE_SERVER="});
  // started() only says that the process was spawned; the daemon is usable once its socket takes a
  // connection.
  return daemon_->started() &&
         velarin::test::eventually([&] { return accepts_connections(dir_ / "pulse" / "native"); }, 10s);
}

void PrivatePulse::kill() {
  if (!daemon_) return;
  daemon_->signal(SIGKILL);
  // Waits for the exit so that a following start() does not overlap with the dying daemon.
  daemon_->wait_exit(5s);
}

// Reads space-separated name=value fields. "status frames=12 seq=none channel=open" gives frames
// 12, no sequence and an open channel. Unknown names are skipped, but a field without '=' voids
// the whole line.
std::optional<CollaboratorStatus> parse_status(const std::string& line) {
  if (line.rfind("status ", 0) != 0) return std::nullopt;
  CollaboratorStatus s;
  std::istringstream in(line.substr(7));
  std::string field;
  try {
    while (in >> field) {
      const auto eq = field.find('=');
      if (eq == std::string::npos) return std::nullopt;
      const std::string name = field.substr(0, eq), value = field.substr(eq + 1);
      if (name == "frames") {
        s.frames = std::stoull(value);
      } else if (name == "seq") {
        // "none" leaves the optional empty, which keeps "no frame yet" apart from sequence number
        // 0.
        if (value != "none") s.sequence = static_cast<std::uint32_t>(std::stoul(value));
      } else if (name == "audio") {
        s.audio_blocks = std::stoull(value);
      } else if (name == "sample") {
        if (value != "none") s.first_sample = std::stoull(value);
      } else if (name == "channel") {
        s.channel_open = value == "open";
      } else if (name == "gaps") {
        s.audio_gaps = std::stoull(value);
      } else if (name == "sizes" && value != "none") {
        // "sizes=7:320x240/640x480,9:320x240" gives window 7 two sizes and window 9 one.
        std::istringstream windows(value);
        std::string entry, size;
        while (std::getline(windows, entry, ',')) {
          const auto colon = entry.find(':');
          if (colon == std::string::npos) return std::nullopt;
          std::istringstream seen(entry.substr(colon + 1));
          auto& sizes = s.sizes_by_window[std::stoull(entry.substr(0, colon))];
          while (std::getline(seen, size, '/')) sizes.push_back(size);
        }
      } else if (name == "windows" && value != "none") {
        std::istringstream windows(value);
        std::string entry;
        while (std::getline(windows, entry, ',')) {
          const auto colon = entry.find(':');
          if (colon == std::string::npos) return std::nullopt;
          // "windows=7:12,9:3" gives 12 frames for window 7 and 3 for window 9.
          s.frames_by_window[std::stoull(entry.substr(0, colon))] = std::stoull(entry.substr(colon + 1));
        }
      }
    }
  } catch (const std::exception&) {
    // stoull() and stoul() throw on text that is no number or is out of range; the caller then
    // gets nothing rather than a half-filled status.
    return std::nullopt;
  }
  return s;
}

// Differs from the members' implicit destruction order only at the end: display_ is declared after
// x_ and would otherwise go first. Resetting an empty pointer does nothing, so a start() that
// failed halfway is covered.
FaultRig::~FaultRig() {
  // Clients before the services they talk to; the display comes back last.
  host_.reset();
  windows_.clear();
  forwarder_.reset();
  server_.reset();
  pulse_.reset();
  x_.reset();
  display_.reset();
}

std::unique_ptr<velarin::test::TestXClient> FaultRig::open_window(const std::string& cls,
                                                                  const std::string& size) {
  // The counter picks a cell of a two by two grid: 0 gives 0,0, 1 gives 320,0, 2 gives 0,240, 3
  // gives 320,240, and 4 is back at 0,0.
  const int n = placed_++;
  // Drawn in all the time, like a session being worked in: otherwise only its keep-alive goes out.
  return std::make_unique<velarin::test::TestXClient>(std::vector<std::string>{
      "--class", cls, "--title", cls + " " + std::to_string(n), "--size", size, "--position",
      std::to_string((n % 2) * 320) + "," + std::to_string((n / 2 % 2) * 240), "--animate"});
}

Status FaultRig::start(RigOptions options) {
  x_ = std::make_unique<velarin::test::PrivateXServer>();
  if (!x_->running()) return make_error("the private X server did not start");
  display_ = std::make_unique<velarin::test::ScopedDisplay>(x_->display());
  pulse_ = std::make_unique<PrivatePulse>();
  if (!pulse_->start()) return make_error("the private PulseAudio did not start");

  // Kept so that restart_server() can pass the same arguments again.
  server_args_ = options.server_args;
  auto server =
      velarin::testing::SignalServerProcess::start({.args = server_args_, .page_dir = std::nullopt});
  if (!server) return make_error("velarin-signal: " + server.message());
  server_ = std::move(*server);
  std::string host_endpoint = server_->url();
  if (options.host_through_forwarder) {
    // The forwarder holds on to this port number, so a restarted server is reachable through it
    // only on the same port.
    forwarder_ = std::make_unique<velarin::testing::TcpForwarder>(server_->port());
    host_endpoint = "wss://localhost:" + std::to_string(forwarder_->port()) + "/ws";
  }

  for (int i = 0; i < options.windows; ++i) {
    windows_.push_back(open_window());
    if (!windows_.back()->ready()) return make_error("the test X client did not draw its window");
  }

  host_ = std::make_unique<WatchedProcess>(
      std::vector<std::string>{
          VELARIN_DEMO_HOST, "--endpoint", host_endpoint, "--ca", server_->certificates().ca_file.string(),
          "--window-class", kSharedClass, "--windows", std::to_string(options.windows), "--password",
          kPassword, "--ice", "stun:127.0.0.1:3478", "--seconds",
          std::to_string(options.host_lifetime.count()), "--keep-running", "--agent-events"},
      std::vector<std::string>{"PULSE_SERVER=" + pulse_->server()});
  auto code = host_->wait_for("Session code: ", 20s);
  if (!code) return make_error("the host did not start a session:\n" + host_->output());
  // The prefix is 14 characters long; it is searched for because wait_for() matches anywhere in a
  // line.
  session_ = code->substr(code->find("Session code: ") + 14);
  // In the host's order: input lands relative to the first shared window.
  std::vector<std::unique_ptr<velarin::test::TestXClient>> ordered;
  // This is a snapshot: "Sharing window " lines count only if they were read by now, as nothing
  // here waits for more.
  for (const auto& line : host_->lines()) {
    if (line.rfind("Sharing window ", 0) != 0) continue;
    const auto id = std::stoul(line.substr(15));
    // A matched window is moved out and leaves null behind, so a repeated line cannot add it
    // twice.
    for (auto& w : windows_)
      if (w && w->window() == id) ordered.push_back(std::move(w));
  }
  // On a mismatch the windows already moved end with `ordered` and windows_ keeps null entries, so
  // the rig cannot be used after this error.
  if (ordered.size() != windows_.size())
    return make_error("the host shares other windows:\n" + host_->output());
  windows_ = std::move(ordered);
  return {};
}

Status FaultRig::restart_server() {
  // Read first, because the server object is gone before the new one starts.
  const auto port = server_->port();
  ::kill(server_->pid(), SIGKILL);
  server_.reset();
  // Works on a copy, so repeated restarts do not pile up --listen arguments.
  auto args = server_args_;
  // The last --listen counts.
  args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(port)});
  auto server = velarin::testing::SignalServerProcess::start({.args = args, .page_dir = std::nullopt});
  // server_ is empty after this error, so server(), join() and another restart_server() must not
  // be called.
  if (!server) return make_error("velarin-signal did not start again: " + server.message());
  server_ = std::move(*server);
  return {};
}

Result<Collaborator> FaultRig::join(std::vector<std::string> args) {
  std::vector<std::string> argv{VELARIN_TEST_COLLABORATOR,
                                "--server",
                                server_->url(),
                                "--ca",
                                server_->certificates().ca_file.string(),
                                "--session",
                                session_,
                                "--password",
                                kPassword,
                                "--ice",
                                "stun:127.0.0.1:3478",
                                "--seconds",
                                "600",
                                "--status-every",
                                "0.25"};
  argv.insert(argv.end(), args.begin(), args.end());
  Collaborator c;
  c.process = std::make_unique<WatchedProcess>(std::move(argv));
  auto joined = c.process->wait_for("joined session ", 15s);
  // Returning destroys `c`, which ends the process that failed to join.
  if (!joined) return make_error("the collaborator did not join:\n" + c.process->output());
  // The id is whatever follows the last space of the line.
  c.id = joined->substr(joined->rfind(' ') + 1);
  return c;
}

// Blocks the caller for `span`. Readings of 12.50 and 12.75 give 0.25, a quarter of one core if
// the span was a second; several busy threads can use more than the span itself.
std::optional<double> cpu_used_over(pid_t pid, std::chrono::milliseconds span) {
  const auto before = read_proc_stats(pid);
  std::this_thread::sleep_for(span);
  const auto after = read_proc_stats(pid);
  if (!before || !after) return std::nullopt;
  return after->cpu_seconds - before->cpu_seconds;
}

}  // namespace velarin::faults
