// velarin-test-collaborator: joins a session as a collaborator, receives what the host streams for a
// while, optionally types some keys, and prints what it saw.
//   velarin-test-collaborator --server wss://127.0.0.1:PORT/ws --ca FILE --session ID [--password P]
//       [--seconds N] [--save-frame out.jpg] [--keys TEXT] [--ice stun:127.0.0.1:3478]...
//       [--press X,Y] [--status-every SECONDS] [--outlive-server yes]
// --press holds the left button down at (X, Y) of the shared window once control is allowed, and never
// lets go: whoever ends this collaborator leaves the host to release it. --status-every prints a
// "status ..." line of what has arrived so far, for tests that watch a collaborator from outside.
// --outlive-server yes keeps it receiving (and reporting) after the signaling connection ends, for tests
// of what a host does with its collaborators when the server is gone.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "collaborator/key_strokes.h"
#include "collaborator/test_collaborator.h"

using namespace velarin;
using namespace velarin::collaborator;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUsage =
    "usage: velarin-test-collaborator --server wss://HOST:PORT/ws --ca FILE --session ID [--password P]\n"
    "         [--seconds N] [--save-frame FILE.jpg] [--keys TEXT] [--ice URL]...\n"
    "         [--press X,Y] [--status-every SECONDS] [--outlive-server yes]\n";

struct Args {
  CollaboratorOptions options;
  double seconds = 10;
  std::string save_frame;
  std::string keys;
  std::optional<std::pair<double, double>> press;
  double status_every = 0;
  bool outlive_server = false;
};

bool parse_seconds(const std::string& value, double& out) {
  char* end = nullptr;
  out = std::strtod(value.c_str(), &end);
  return end != value.c_str() && *end == '\0' && out > 0 && out <= 86400;
}

// "status frames=N seq=S audio=N sample=S windows=ID:N,ID:N channel=open|closed gaps=N
// sizes=ID:WxH/WxH,ID:WxH"; seq and sample are "none" before the first frame or block, gaps counts the
// audio discontinuities, sizes lists each window's frame sizes in the order they came.
std::string status_line(const CollaboratorState& s) {
  std::string windows, sizes;
  for (const auto& [id, count] : s.frames_by_window)
    windows += fmt::format("{}{}:{}", windows.empty() ? "" : ",", id, count);
  for (const auto& [id, seen] : s.sizes_by_window)
    sizes += fmt::format("{}{}:{}", sizes.empty() ? "" : ",", id, fmt::join(seen, "/"));
  return fmt::format("status frames={} seq={} audio={} sample={} windows={} channel={} gaps={} sizes={}",
                     s.media.frames_complete, s.last_frame ? std::to_string(s.last_frame->sequence) : "none",
                     s.media.audio_blocks,
                     s.media.last_first_sample ? std::to_string(*s.media.last_first_sample) : "none",
                     windows.empty() ? "none" : windows, s.channel_open ? "open" : "closed",
                     s.media.audio_discontinuities, sizes.empty() ? "none" : sizes);
}

bool parse_args(int argc, char** argv, Args& args) {
  std::vector<std::string> ice;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--server") {
      args.options.server_url = value;
    } else if (flag == "--ca") {
      args.options.ca_file = value;
    } else if (flag == "--session") {
      args.options.session_id = value;
    } else if (flag == "--password") {
      args.options.password = value;
    } else if (flag == "--seconds") {
      if (!parse_seconds(value, args.seconds)) return false;
    } else if (flag == "--status-every") {
      if (!parse_seconds(value, args.status_every)) return false;
    } else if (flag == "--press") {
      double x = 0, y = 0;
      char tail = 0;
      if (std::sscanf(value.c_str(), "%lf,%lf%c", &x, &y, &tail) != 2) return false;
      args.press = {x, y};
    } else if (flag == "--outlive-server") {
      if (value != "yes") return false;
      args.outlive_server = true;
    } else if (flag == "--save-frame") {
      args.save_frame = value;
    } else if (flag == "--keys") {
      args.keys = value;
    } else if (flag == "--ice") {
      ice.push_back(value);
    } else {
      return false;
    }
  }
  if (ice.empty()) ice.push_back("stun:127.0.0.1:3478");
  for (auto& url : ice) args.options.ice.servers.push_back(IceServer::stun(url));
  return !args.options.server_url.empty() && !args.options.session_id.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse_args(argc, argv, args)) {
    std::cerr << kUsage;
    return 2;
  }
  auto started = TestCollaborator::start(args.options);
  if (!started) {
    fmt::print(stderr, "join failed: {}\n", started.message());
    return 1;
  }
  auto& collaborator = **started;
  fmt::print("joined session {} as {}\n", args.options.session_id, collaborator.state().client_id.to_string());
  std::fflush(stdout);

  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(args.seconds));
  std::size_t notices_printed = 0;
  bool keys_sent = args.keys.empty();
  bool pressed = !args.press;
  auto next_status = begin;
  std::optional<std::chrono::steady_clock::time_point> first_frame_at;
  std::uint64_t frames_at_first = 0;

  while (std::chrono::steady_clock::now() < end) {
    (void)collaborator.wait_until(
        [&](const CollaboratorState& s) {
          return s.notices.size() > notices_printed || (s.connection_closed && !args.outlive_server);
        },
        200ms);
    const auto s = collaborator.state();
    for (; notices_printed < s.notices.size(); ++notices_printed) fmt::print("notice: {}\n", s.notices[notices_printed]);
    if (!first_frame_at && s.media.frames_complete > 0) {
      first_frame_at = std::chrono::steady_clock::now();
      frames_at_first = s.media.frames_complete;
    }
    // Keys go once the host lets us control and frames flow, so they land in a shared window.
    if (!keys_sent && s.channel_open && s.permission >= PermissionLevel::MixControl) {
      for (const auto& event : key_events_for_text(args.keys)) {
        if (auto st = collaborator.send_input(event); !st) fmt::print("input not sent: {}\n", st.message());
      }
      fmt::print("sent keys: {}\n", args.keys);
      keys_sent = true;
    }
    if (!pressed && s.channel_open && s.permission >= PermissionLevel::MixControl) {
      const auto [x, y] = *args.press;
      for (const InputEvent& event :
           {InputEvent{MouseMove{x, y}}, InputEvent{MouseDown{x, y, MouseButton::Left}}}) {
        if (auto st = collaborator.send_input(event); !st) fmt::print("input not sent: {}\n", st.message());
      }
      fmt::print("pressed {},{}\n", x, y);
      pressed = true;
    }
    if (args.status_every > 0 && std::chrono::steady_clock::now() >= next_status) {
      fmt::print("{}\n", status_line(s));
      next_status =
          std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                 std::chrono::duration<double>(args.status_every));
    }
    std::fflush(stdout);
    if (s.connection_closed && !args.outlive_server) break;
  }

  const auto s = collaborator.state();
  const double elapsed =
      first_frame_at ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *first_frame_at).count() : 0;
  const double fps = elapsed > 0 ? double(s.media.frames_complete - frames_at_first) / elapsed : 0;
  fmt::print("permission: {}\n", s.permission ? to_string(*s.permission) : s.denied ? "denied" : "none");
  fmt::print("driver: {}\n", s.is_driver ? "yes" : "no");
  fmt::print("channel open: {}\n", s.channel_open ? "yes" : "no");
  fmt::print("frames complete: {}, dropped: {}, malformed packets: {}\n", s.media.frames_complete,
             s.media.frames_dropped, s.media.malformed);
  fmt::print("frames per second: {:.1f}\n", fps);
  if (s.last_frame) {
    fmt::print("last frame: {}x{} window {} jpeg {} bytes\n", s.last_frame->width, s.last_frame->height,
               s.last_frame->window_id, s.last_frame->jpeg.size());
  }
  fmt::print("audio blocks: {} ({} bytes, {} discontinuities), last first_sample: {}, {} Hz, {} channels\n",
             s.media.audio_blocks, s.media.audio_bytes, s.media.audio_discontinuities,
             s.media.last_first_sample ? std::to_string(*s.media.last_first_sample) : "none",
             s.media.last_sample_rate, s.media.last_channels);
  if (s.kicked) fmt::print("kicked: {}\n", s.kick_reason.value_or("(no reason)"));
  if (!s.failure.empty()) fmt::print("connection: {}\n", s.failure);

  int rc = 0;
  if (!args.save_frame.empty()) {
    if (!s.last_frame) {
      fmt::print(stderr, "no frame to save\n");
      rc = 1;
    } else {
      std::ofstream out(args.save_frame, std::ios::binary);
      out.write(reinterpret_cast<const char*>(s.last_frame->jpeg.data()),
                static_cast<std::streamsize>(s.last_frame->jpeg.size()));
      if (!out) {
        fmt::print(stderr, "cannot write {}\n", args.save_frame);
        rc = 1;
      } else {
        fmt::print("saved last frame to {}\n", args.save_frame);
      }
    }
  }
  (void)collaborator.leave_session();
  collaborator.stop();
  return rc;
}
