// The media assembly's rules, with a recorded bounds source and input backend in place of the
// window system; the streaming manager is the real one.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/log_capture.h"
#include "media/assemble_media.h"
#include "media/streaming_session_media.h"
#include "testing/runtime.h"

namespace velarin::app::media {
namespace {

namespace asio = boost::asio;
using velarin::host::PostedEvent;
using velarin::host::WindowBounds;

// Stands in for the system's input backend: it stores each event and reports success. The list is
// shared because the injector owns the backend, while the test still has to read what was posted.
struct RecordingBackend : velarin::host::InputBackend {
  explicit RecordingBackend(std::shared_ptr<std::vector<PostedEvent>> out) : out(std::move(out)) {}
  bool post(const PostedEvent& e) override {
    out->push_back(e);
    return true;
  }
  std::shared_ptr<std::vector<PostedEvent>> out;
};

using Runtime = velarin::host::testing::Runtime;

// One row of the table: the selected windows and the source's answer go in, the other fields are
// what must come out.
struct Case {
  const char* name;
  std::vector<std::uint64_t> windows;
  Result<WindowBounds> bounds;  // what the source answers
  std::vector<std::uint64_t> queried;
  std::vector<std::string> lines;
  double origin_x, origin_y;  // where a move to (0, 0) lands
};

// Each row builds a full assembly and checks, in turn, the bounds queries, the log, one injected
// move and the manager's configuration. An empty list or a failed query must still give a working
// assembly with its origin at (0, 0).
TEST(MediaAssembly, LogsTheWindowsAndTakesTheInputOriginFromTheFirstWindowOnly) {
  const std::string info = "[app_lib::host] [INFO] ";
  const Case cases[] = {
      {"an empty list asks for no bounds",
       {},
       WindowBounds{100, 250, 10, 10},
       {},
       {info + "Using 0 selected windows for capture: []"},
       0,
       0},
      {"two windows: only the first is asked",
       {4711, 4712},
       WindowBounds{100, 250, 640, 480},
       {4711},
       {info + "Using 2 selected windows for capture: [4711, 4712]",
        info + "Input injector window origin set to (100, 250)"},
       100,
       250},
      {"fractions print in shortest form",
       {7},
       WindowBounds{-20.5, 0.25, 1, 1},
       {7},
       {info + "Using 1 selected windows for capture: [7]",
        info + "Input injector window origin set to (-20.5, 0.25)"},
       -20.5,
       0.25},
      {"a window that is gone leaves the origin",
       {4711},
       make_error("Window 4711 not found"),
       {4711},
       {info + "Using 1 selected windows for capture: [4711]",
        "[app_lib::host] [WARN] Failed to get window bounds for input origin: Window 4711 not found"},
       0,
       0},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row, so that lines from an earlier row cannot satisfy or spoil the
    // comparison.
    LogCapture logs;
    auto queried = std::make_shared<std::vector<std::uint64_t>>();
    auto posted = std::make_shared<std::vector<PostedEvent>>();
    MediaOptions options;
    options.ice_config = IceConfig{{IceServer::stun("stun:127.0.0.1:3478")}};
    // The answer is captured by value and stays the same for the whole row; the queried ids go to
    // a shared list that outlives the call.
    options.window_bounds = [queried, bounds = c.bounds](std::uint64_t id) {
      queried->push_back(id);
      return bounds;
    };
    options.input_backend = [posted] { return std::make_unique<RecordingBackend>(posted); };
    // The options are passed as a copy, since the ICE list in them is compared again below. The
    // second argument of the inner call is the server's relay list, empty here.
    auto assembled = runtime.run(streaming_media_assembly(runtime.executor(), options)(c.windows, {}));
    ASSERT_TRUE(assembled.ok()) << assembled.message();
    // This has to come before the injection below, because a pointer event asks for the bounds
    // again and would add another id to the list.
    EXPECT_EQ(*queried, c.queried);
    // The whole list is compared, so an extra line above debug level fails the row as well as a
    // missing one.
    EXPECT_EQ(logs.lines_above_debug(), c.lines);

    // The injector is enabled at once and offsets by the origin.
    ASSERT_TRUE(assembled->input->inject(ClientId::random(), MouseMove{3, 4}).ok());
    ASSERT_EQ(posted->size(), 1u);
    // For the origin (100, 250) the move to (3, 4) lands at (103, 254); for (-20.5, 0.25) it lands
    // at (-17.5, 4.25), so fractions must survive.
    EXPECT_EQ(posted->front().x, c.origin_x + 3);
    EXPECT_EQ(posted->front().y, c.origin_y + 4);

    // The manager streams the selected windows with the session's fixed configuration.
    auto* media = dynamic_cast<StreamingSessionMedia*>(assembled->media.get());
    // The interface does not show the manager, so the test goes through the concrete type to read
    // its configuration.
    ASSERT_NE(media, nullptr);
    const auto& config = media->manager()->config();
    EXPECT_EQ(config.window_ids, c.windows);
    EXPECT_EQ(config.ice_config, *options.ice_config);
    EXPECT_EQ(config.fps, 30u);
    EXPECT_TRUE(config.audio_enabled);
    EXPECT_TRUE(config.adaptive_quality);
    EXPECT_EQ(config.jpeg_quality, (velarin::host::JpegQuality{.base = 75, .min = 30, .max = 90}));
    // Assembling with no windows succeeds; the error comes only when capture is started.
    if (c.windows.empty()) {
      auto started = runtime.run(assembled->media->start_capture_loop());
      EXPECT_EQ(started.message(), "No windows configured for capture");
    }
    runtime.run(assembled->media->shutdown());
  }
}

// The source's answer is changed between events to show that the origin is read anew each time,
// and that a failed read keeps the last good origin instead of falling back to (0, 0).
TEST(MediaAssembly, PointerInputFollowsTheFirstWindowWhenItMoves) {
  Runtime runtime;
  // Shared with the source below, so assigning through this pointer changes what the next query
  // returns.
  auto where = std::make_shared<Result<WindowBounds>>(WindowBounds{100, 250, 640, 480});
  auto queried = std::make_shared<std::vector<std::uint64_t>>();
  auto posted = std::make_shared<std::vector<PostedEvent>>();
  MediaOptions options;
  options.ice_config = IceConfig{{IceServer::stun("stun:127.0.0.1:3478")}};
  options.window_bounds = [where, queried](std::uint64_t id) {
    queried->push_back(id);
    return *where;
  };
  options.input_backend = [posted] { return std::make_unique<RecordingBackend>(posted); };
  auto assembled = runtime.run(streaming_media_assembly(runtime.executor(), options)({4711, 4712}, {}));
  ASSERT_TRUE(assembled.ok()) << assembled.message();
  const ClientId peer = ClientId::random();

  *where = WindowBounds{400, 30, 640, 480};
  // The window has moved to (400, 30) since the assembly, so the press at (3, 4) must land at
  // (403, 34), not at (103, 254).
  ASSERT_TRUE(assembled->input->inject(peer, MouseDown{3, 4, MouseButton::Left}).ok());
  *where = make_error("Window 4711 not found");  // minimized: the last place stays
  // The query now fails, yet the release must succeed and land where the press did, at (403, 34).
  ASSERT_TRUE(assembled->input->inject(peer, MouseUp{3, 4, MouseButton::Left}).ok());
  ASSERT_EQ(posted->size(), 2u);
  EXPECT_EQ(posted->at(0).x, 403);
  EXPECT_EQ(posted->at(0).y, 34);
  EXPECT_EQ(posted->at(1).x, 403);
  EXPECT_EQ(posted->at(1).y, 34);
  // One query comes from the assembly and one from each of the two events; 4712 must never appear.
  EXPECT_EQ(*queried, (std::vector<std::uint64_t>{4711, 4711, 4711})) << "only the first window is asked";
  runtime.run(assembled->media->shutdown());
}

// Leaves ice_config unset to reach the default. No windows are selected, so the failing bounds
// source plays no part in the result.
TEST(MediaAssembly, WithoutAnIceListTheBuiltInOneIsUsed) {
  Runtime runtime;
  MediaOptions options;
  options.window_bounds = [](std::uint64_t) -> Result<WindowBounds> { return make_error("unused"); };
  options.input_backend = [] {
    return std::make_unique<RecordingBackend>(std::make_shared<std::vector<PostedEvent>>());
  };
  auto assembled = runtime.run(streaming_media_assembly(runtime.executor(), options)({}, {}));
  ASSERT_TRUE(assembled.ok()) << assembled.message();
  auto* media = dynamic_cast<StreamingSessionMedia*>(assembled->media.get());
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(media->manager()->config().ice_config, IceConfig::default_config());
  // Draining for a peer that was never added gives an empty list, not an error.
  EXPECT_TRUE(runtime.run(media->drain_ice_candidates(ClientId{})).empty());
  runtime.run(assembled->media->shutdown());
}

// Checks the order of the combined list: the session's own servers first, whether built in or
// configured, then the relay handed over when the session starts.
TEST(MediaAssembly, TheServersRelayComesAfterTheSessionsOwnList) {
  const IceServer relay{
      {"turn:10.77.0.1:3478"}, "1767225600:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "secret-ish"};
  struct Case {
    const char* name;
    std::optional<IceConfig> own;
    IceConfig expected;
  };
  // Built from the default list at run time, so the expectation follows when that list changes.
  IceConfig built_in_then_relay = IceConfig::default_config();
  built_in_then_relay.servers.push_back(relay);
  const Case cases[] = {
      {"after the built-in list", std::nullopt, built_in_then_relay},
      {"after a configured list", IceConfig{{IceServer::stun("stun:10.77.0.1:3478")}},
       IceConfig{{IceServer::stun("stun:10.77.0.1:3478"), relay}}},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    MediaOptions options;
    options.ice_config = c.own;
    options.window_bounds = [](std::uint64_t) -> Result<WindowBounds> { return make_error("unused"); };
    options.input_backend = [] {
      return std::make_unique<RecordingBackend>(std::make_shared<std::vector<PostedEvent>>());
    };
    auto assembled = runtime.run(streaming_media_assembly(runtime.executor(), options)({}, {relay}));
    ASSERT_TRUE(assembled.ok()) << assembled.message();
    auto* media = dynamic_cast<StreamingSessionMedia*>(assembled->media.get());
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->manager()->config().ice_config, c.expected);
    // The log names the relay, never its credentials.
    const auto lines = logs.lines_above_debug();
    // Searched for among the other lines, as only its presence matters here; the loop below then
    // looks through every captured line for the credential.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[app_lib::host] [INFO] Adding the signaling server's relay to the ICE list: "
                        "turn:10.77.0.1:3478"),
              lines.end());
    for (const auto& line : lines) EXPECT_EQ(line.find("secret-ish"), std::string::npos) << line;
    runtime.run(assembled->media->shutdown());
  }
}

}  // namespace
}  // namespace velarin::app::media
