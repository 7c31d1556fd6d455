#pragma once
// One hosting session end to end: velarin-signal with its throwaway CA, openbox, a test X client
// window being shared, a host session started as the application starts it (with the real media
// assembly, a loopback ICE list and a loopback-gathering peer factory), and collaborators joining
// with the session's password.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collaborator/test_collaborator.h"
#include "lib/log_capture.h"
#include "network/peer_factory.h"
#include "session/start_host.h"
#include "signal/signal_server_process.h"
#include "support/host_fixtures.h"
#include "test_process.h"
#include "testing/loopback_peers.h"

namespace velarin::e2e {

inline constexpr const char* kPassword = "correct horse battery";
inline constexpr std::uint32_t kWindowWidth = 320;
inline constexpr std::uint32_t kWindowHeight = 240;

using velarin::host::testing::loopback_ice;

// A decoded frame: 4 bytes per pixel, R G B X.
struct DecodedFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};
std::optional<DecodedFrame> decode_jpeg(const std::vector<std::uint8_t>& jpeg);
// How many of a grid of sample points match the test X client's pattern within `tolerance` per channel.
int pattern_mismatches(const DecodedFrame& frame, int tolerance);

// `seconds` of a 440 Hz tone, 48 kHz stereo, as a WAV file in the temporary folder (the caller removes it).
std::filesystem::path write_tone(int seconds);

class E2eSession : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // `accepts`: what its answers ask for; `compose`: it puts each window's picture together.
  std::unique_ptr<collaborator::TestCollaborator> join(std::vector<std::string> accepts = {},
                                                       bool compose = false);
  // What the shell does when the user grants a level: tell the collaborator, then start WebRTC.
  void grant(const ClientId& id, PermissionLevel level);
  void change(const ClientId& id, PermissionLevel level);
  void refuse(const ClientId& id);
  // Waits for the UI event `name` about `id`.
  bool wait_for_event(std::string_view name, const ClientId& id,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
  int count_events(std::string_view name, const ClientId& id);
  std::size_t peer_count();
  // Lines the test X client printed within `quiet` of each other.
  std::vector<std::string> window_input(std::chrono::milliseconds quiet = std::chrono::milliseconds(500));

  app::LogCapture logs;
  std::unique_ptr<velarin::test::WindowManager> wm;
  std::unique_ptr<velarin::test::TestXClient> window;
  std::unique_ptr<testing::SignalServerProcess> server;
  std::shared_ptr<host::PeerFactory> factory;
  app::testing::Runtime runtime;
  std::shared_ptr<app::testing::RecordingEvents> events = std::make_shared<app::testing::RecordingEvents>();
  std::optional<app::session::HostHandle> handle;
  std::promise<void> session_ended;
};

}  // namespace velarin::e2e
