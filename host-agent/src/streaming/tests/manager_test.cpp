// The streaming manager with real peer connections in one process, on loopback only (run inside a
// namespace that has only lo): collaborators answer with AnsweringPeer and reassemble the frames.
#include "streaming/manager.h"
#include "events/tests/event_recorder.h"
#include "test_process.h"
#include "testing/answering_peer.h"
#include "testing/frame_collector.h"
#include "testing/loopback_peers.h"
#include "testing/observed_encoder.h"
#include "testing/runtime.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

namespace velarin::host {
namespace {

using namespace std::chrono_literals;
using testing::EncoderCues;
using testing::EventRecorder;
using testing::FrameCollector;
using testing::loopback_ice;
using testing::ObservedEncoder;
using testing::ReassembledFrame;
using testing::to_candidate_init;

// Linux lists one entry per thread of the process here, so threads started by libraries count too.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls every 10 ms from the test's thread, so what the predicate reads must be safe to read while
// the streaming threads write it.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep; it
  // also means a zero timeout still checks once.
  return predicate();
}

// A 1280x720 picture that changes with every capture, as a window being worked in would.
class SyntheticWindow {
 public:
  // Takes the next capture number whatever window is asked for. Two captures in a row always
  // differ, which lets tests tell a new capture from a picture sent again.
  Result<RgbaImage> operator()(std::uint32_t) {
    const std::uint32_t n = calls_++;
    RgbaImage image{kWidth, kHeight, PixelBuffer(std::size_t{kWidth} * kHeight * 4)};
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      std::uint8_t* row = &image.pixels[std::size_t{y} * kWidth * 4];
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        // Red moves on by 8 per capture and wraps at 256, while the 64-pixel squares of the blue
        // channel swap. The first pixel has red 0 and blue 30 in capture 0, then red 8 and blue
        // 220 in capture 1.
        row[x * 4 + 0] = static_cast<std::uint8_t>(x + n * 8);
        row[x * 4 + 1] = static_cast<std::uint8_t>(y);
        row[x * 4 + 2] = static_cast<std::uint8_t>((x / 64 + y / 64 + n) % 2 ? 220 : 30);
        row[x * 4 + 3] = 255;
      }
    }
    return image;
  }
  std::uint32_t calls() const { return calls_; }
  static constexpr std::uint32_t kWidth = 1280, kHeight = 720;

 private:
  // Atomic because captures count it up while the test's thread reads calls().
  std::atomic<std::uint32_t> calls_{0};
};

// A JPEG's size and RGB bytes; no bytes when it does not decode.
struct DecodedJpeg {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// Reads the header for the size, then decodes into a buffer of three bytes per pixel. Width and
// height may be set even where decoding fails afterwards, so callers must look at rgb to know
// whether it worked.
DecodedJpeg decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  // The handle is destroyed on every return; a null one is not passed to tjDestroy.
  const std::unique_ptr<void, int (*)(tjhandle)> h(tjInitDecompress(), tjDestroy);
  DecodedJpeg out;
  int subsamp = 0, colorspace = 0;
  if (!h || tjDecompressHeader3(h.get(), jpeg.data(), jpeg.size(), &out.width, &out.height, &subsamp,
                                &colorspace) != 0)
    return out;
  out.rgb.resize(std::size_t(out.width) * out.height * 3);
  // The 0 after the width is the row pitch and means rows packed without padding, as the buffer
  // was sized.
  if (tjDecompress2(h.get(), jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB,
                    0) != 0)
    out.rgb.clear();
  return out;
}

// The size alone would not do: a broken picture can still have a readable header.
bool decodes_as(const std::vector<std::uint8_t>& jpeg, int width, int height) {
  const DecodedJpeg decoded = decode_jpeg(jpeg);
  return !decoded.rgb.empty() && decoded.width == width && decoded.height == height;
}

struct Collaborator {
  ClientId id = ClientId::random();
  // Shared with the peer's message handler, which may still be running when the Collaborator is
  // moved or destroyed.
  std::shared_ptr<FrameCollector> frames = std::make_shared<FrameCollector>();
  std::unique_ptr<AnsweringPeer> peer;
};

// Runs the manager's coroutines to their end on the runtime and connects collaborators to it
// within the process. The factory made in SetUp serves both the manager and the answering peers.
class StreamingManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
    ASSERT_TRUE(created) << created.message();
    factory = *created;
  }

  // Fills in only the dependencies a test left empty. Nothing is captured until the test calls
  // start_capture_loop.
  std::shared_ptr<StreamingManager> make_manager(std::vector<std::uint64_t> windows,
                                                 StreamingDependencies deps = {},
                                                 IceConfig ice = loopback_ice(), bool audio = false) {
    StreamingConfig config;
    config.window_ids = std::move(windows);
    config.ice_config = std::move(ice);
    config.audio_enabled = audio;
    // By reference, since the tests read calls() on the fixture's own window; its atomic counter
    // could not be copied anyway.
    if (!deps.frame_source) deps.frame_source = std::ref(window);
    if (!deps.peer_factory) deps.peer_factory = factory;
    return StreamingManager::create(runtime.executor(), config, std::move(deps));
  }

  // Does the whole handshake: add the peer, offer, answer, then candidates both ways until the
  // channel opens. A failed step before that returns what there is so far, with peer null if it
  // was never created. gtest's ASSERT macros cannot be used in a function that returns a value,
  // hence EXPECT with an early return.
  Collaborator connect(StreamingManager& manager) {
    Collaborator c;
    auto answering = AnsweringPeer::create(
        loopback_ice(), factory, [frames = c.frames](auto bytes, bool) { frames->on_message(bytes); });
    EXPECT_TRUE(answering) << answering.message();
    if (!answering) return c;
    c.peer = std::move(*answering);
    // Must come before create_offer, which knows only clients that were added.
    Status added = runtime.run(manager.add_peer(c.id));
    EXPECT_TRUE(added) << added.message();
    Result<std::string> offer = runtime.run(manager.create_offer(c.id));
    EXPECT_TRUE(offer) << offer.message();
    if (!offer) return c;
    Result<std::string> answer = c.peer->answer(*offer);
    EXPECT_TRUE(answer) << answer.message();
    if (!answer) return c;
    Status applied = runtime.run(manager.set_remote_answer(c.id, *answer));
    EXPECT_TRUE(applied) << applied.message();
    // Candidates turn up over time on both sides, so both are drained again on each turn. The 10
    // ms wait for the channel is also the pause between turns.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      for (const auto& candidate : runtime.run(manager.drain_ice_candidates(c.id))) {
        EXPECT_TRUE(c.peer->add_ice_candidate(to_candidate_init(candidate)));
      }
      for (const auto& json : c.peer->drain_ice_candidates())
        EXPECT_TRUE(runtime.run(manager.add_ice_candidate(c.id, json)));
      if (c.peer->wait_for_channel_open(10ms)) break;
    }
    // A wait of zero just reads the state, so running out of the 10 seconds above fails the test
    // here.
    EXPECT_TRUE(c.peer->wait_for_channel_open(0ms));
    return c;
  }

  std::shared_ptr<PeerFactory> factory;
  SyntheticWindow window;
  testing::Runtime runtime{2};  // last: stopped first, before what its tasks use
};

TEST_F(StreamingManagerTest, StreamsDecodableFramesWithWindowIdSizeAndSequence) {
  EventRecorder events;
  auto manager = make_manager({4711});
  Collaborator alice = connect(*manager);
  ASSERT_TRUE(alice.peer);
  ASSERT_TRUE(runtime.run(manager->start_capture_loop()));
  // fps=30 is the default of StreamingConfig, and audio=false comes from make_manager.
  EXPECT_EQ(events.count("INFO Starting capture loop: 1 window(s), fps=30, audio=false"), 1u);
  EXPECT_EQ(events.count("INFO   - Window ID: 4711"), 1u);

  ASSERT_TRUE(eventually([&] { return alice.frames->frame_count() >= 6; })) << alice.frames->frame_count();
  const auto frames = alice.frames->frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Index and sequence agree only because the channel was open before the loop started: a
    // collaborator joining later would begin at a higher number.
    EXPECT_EQ(frames[i].sequence, i) << "sequence starts at 0 and counts every frame sent";
    EXPECT_EQ(frames[i].window_id, 4711u);
    EXPECT_EQ(frames[i].width, 1280u);
    EXPECT_EQ(frames[i].height, 720u);
    EXPECT_TRUE(decodes_as(frames[i].jpeg, 1280, 720)) << "frame " << i;
  }
  EXPECT_EQ(alice.frames->malformed(), 0u);
}

TEST_F(StreamingManagerTest, PeerOperationsAndTheirErrors) {
  EventRecorder events;
  auto manager = make_manager({});
  const ClientId stranger = ClientId::random();
  // For an unknown client these three report an error, while removal succeeds and is logged, and
  // draining gives an empty list.
  EXPECT_EQ(runtime.run(manager->create_offer(stranger)).message(), "Peer not found");
  EXPECT_EQ(runtime.run(manager->set_remote_answer(stranger, "v=0")).message(), "Peer not found");
  EXPECT_EQ(runtime.run(manager->add_ice_candidate(stranger, "{}")).message(), "Peer not found");
  EXPECT_TRUE(runtime.run(manager->remove_peer(stranger)));
  EXPECT_EQ(events.count("INFO Removing peer: " + stranger.to_string()), 1u);
  EXPECT_TRUE(runtime.run(manager->drain_ice_candidates(stranger)).empty());

  const ClientId bob = ClientId::random();
  // The lambda's coroutine takes the map and the client as parameters, which are copied into its
  // frame; captures would live only as long as the lambda object.
  const auto serial_of = [&](const ClientId& client) {
    return runtime.run(
        [](std::shared_ptr<PeerMap> peers, ClientId c) -> boost::asio::awaitable<std::uint64_t> {
          // Read access is held until the coroutine ends, so it is free again before the next
          // add_peer needs to write.
          PeerMap::ReadAccess access = co_await peers->read();
          co_return access->at(c).serial;
        }(manager->peers(), client));
  };
  ASSERT_TRUE(runtime.run(manager->add_peer(bob)));
  const std::uint64_t first = serial_of(bob);
  // Adding the same client again is no error: it swaps the connection, so the count stays 1 while
  // the serial changes.
  ASSERT_TRUE(runtime.run(manager->add_peer(bob)));
  EXPECT_EQ(events.count("INFO Adding peer: " + bob.to_string()), 2u);
  EXPECT_EQ(runtime.run(manager->peer_count()), 1u)
      << "the second connection replaces the first; not open yet, still counted";
  EXPECT_NE(serial_of(bob), first) << "nothing sent over the first counts for the second";
  Result<std::string> offer = runtime.run(manager->create_offer(bob));
  ASSERT_TRUE(offer) << offer.message();
  EXPECT_NE(offer->find("webrtc-datachannel"), std::string::npos);
  EXPECT_FALSE(runtime.run(manager->set_remote_answer(bob, "not sdp")));
  EXPECT_FALSE(runtime.run(manager->add_ice_candidate(bob, "not json")));

  // Shutdown empties the map, so bob is from now on as unknown as the stranger was.
  ASSERT_TRUE(runtime.run(manager->shutdown()));
  EXPECT_EQ(events.count("INFO Shutting down streaming manager"), 1u);
  EXPECT_EQ(runtime.run(manager->peer_count()), 0u);
  EXPECT_EQ(runtime.run(manager->create_offer(bob)).message(), "Peer not found");

  // An empty IceConfig makes add_peer fail, and the failed attempt must leave no entry behind.
  auto no_ice = make_manager({}, {}, IceConfig{});
  EXPECT_EQ(runtime.run(no_ice->add_peer(bob)).message(), "No ICE servers configured");
  EXPECT_EQ(runtime.run(no_ice->peer_count()), 0u);
}

TEST_F(StreamingManagerTest, CaptureWindowListOperations) {
  EventRecorder events;
  auto manager = make_manager({});
  // An empty window list refuses the start, yet the line announcing it is already logged with 0
  // windows.
  Status refused = runtime.run(manager->start_capture_loop());
  EXPECT_EQ(refused.message(), "No windows configured for capture");
  EXPECT_EQ(events.lines(),
            std::vector<std::string>{"INFO Starting capture loop: 0 window(s), fps=30, audio=false"});

  // Starts the log afresh, so that the exact comparison below covers only the list operations.
  events.clear();
  EXPECT_TRUE(runtime.run(manager->add_capture_window(5)));
  EXPECT_TRUE(runtime.run(manager->add_capture_window(6)));
  // Adding 5 twice and removing the absent 9 are refused and leave no log line: the three lines
  // expected below are those of the successful calls, with counts 1, 2 and 1.
  EXPECT_FALSE(runtime.run(manager->add_capture_window(5)));
  EXPECT_FALSE(runtime.run(manager->remove_capture_window(9)));
  EXPECT_TRUE(runtime.run(manager->remove_capture_window(5)));
  EXPECT_EQ(runtime.run(manager->capture_windows()), std::vector<std::uint64_t>{6});
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"INFO Added window 5 to capture (now 1 windows)",
                                                      "INFO Added window 6 to capture (now 2 windows)",
                                                      "INFO Removed window 5 from capture (now 1 windows)"}));
  EXPECT_EQ(window.calls(), 0u) << "nothing captured before the loop starts";
}

TEST_F(StreamingManagerTest, FramesForPeersWithoutAnOpenChannelAreDroppedUnencoded) {
  auto encoder = std::make_shared<EncoderCues>();
  StreamingDependencies deps;
  // Whatever encoder the manager makes reports to the same cues, which the test holds too.
  deps.make_encoder = [encoder] { return std::make_unique<ObservedEncoder>(encoder); };
  auto manager = make_manager({1}, std::move(deps));
  // Added but never given an answer, so its channel cannot open.
  ASSERT_TRUE(runtime.run(manager->add_peer(ClientId::random())));
  ASSERT_TRUE(runtime.run(manager->start_capture_loop()));
  // Ten captures show that the loop is running; without them zero encoder calls would prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return window.calls() >= 10; }));
  EXPECT_EQ(encoder->calls.load(), 0);
}

TEST_F(StreamingManagerTest, EncoderFailuresLowerTheQualityAndBackOffUntilItRecovers) {
  EventRecorder events;
  auto encoder = std::make_shared<EncoderCues>();
  // The first five encodes fail and later ones succeed.
  encoder->failures = 5;
  StreamingDependencies deps;
  deps.make_encoder = [encoder] { return std::make_unique<ObservedEncoder>(encoder); };
  auto manager = make_manager({1}, std::move(deps));
  Collaborator carol = connect(*manager);
  ASSERT_TRUE(runtime.run(manager->start_capture_loop()));
  // Two complete frames after five failures mean at least seven encodes, the number whose
  // qualities are compared below.
  ASSERT_TRUE(eventually([&] { return carol.frames->frame_count() >= 2; }));

  EXPECT_EQ(events.count("ERROR Failed to compress frame: injected encoder failure"), 5u);
  EXPECT_EQ(events.count("WARN Reducing encoder quality by 15 due to repeated failures"), 1u);
  EXPECT_EQ(events.count("WARN Encoder failing repeatedly (5 failures), backing off for 100ms"), 1u);
  EXPECT_EQ(events.count("INFO Encoder recovered after 5 failures"), 1u);
  // The loop is still running and its encoder may be adding to the list.
  std::lock_guard lock(encoder->mutex);
  ASSERT_GE(encoder->qualities.size(), 7u);
  // Attempts one to four run at 75, and the fourth failure brings the reduction of 15, so the
  // fifth runs at 60 and fails too. The sixth succeeds at 60, which shrinks the reduction to 10,
  // and the seventh runs at 65.
  EXPECT_EQ(std::vector<int>(encoder->qualities.begin(), encoder->qualities.begin() + 7),
            (std::vector<int>{75, 75, 75, 75, 60, 60, 65}))
      << "reduced by 15 from the fourth failure on, then 5 less reduction per success";
}

TEST_F(StreamingManagerTest, TwoPeersAndOneThatFailsDoesNotStopTheOther) {
  auto manager = make_manager({7});
  Collaborator alice = connect(*manager);
  Collaborator bob = connect(*manager);
  ASSERT_TRUE(alice.peer && bob.peer);
  ASSERT_TRUE(runtime.run(manager->start_capture_loop()));
  ASSERT_TRUE(eventually([&] { return alice.frames->frame_count() >= 3 && bob.frames->frame_count() >= 3; }));

  ASSERT_TRUE(bob.peer->close());
  // Gives frames already on their way to bob time to arrive, so that his count is final before it
  // is taken.
  std::this_thread::sleep_for(200ms);
  const std::size_t bob_frames = bob.frames->frame_count();
  const std::size_t alice_frames = alice.frames->frame_count();
  // Five more frames for alice show that sending went on after bob's end closed; only then does
  // his unchanged count mean something.
  ASSERT_TRUE(eventually([&] { return alice.frames->frame_count() >= alice_frames + 5; }));
  EXPECT_EQ(bob.frames->frame_count(), bob_frames);
  EXPECT_EQ(runtime.run(manager->peer_count()), 2u) << "a failed collaborator stays until it is removed";

  ASSERT_TRUE(runtime.run(manager->remove_peer(bob.id)));
  EXPECT_EQ(runtime.run(manager->peer_count()), 1u);
  const std::size_t after_remove = alice.frames->frame_count();
  ASSERT_TRUE(eventually([&] { return alice.frames->frame_count() >= after_remove + 3; }));

  ASSERT_TRUE(runtime.run(manager->shutdown()));
  // Shutdown has to reach the other end as well: alice sees her channel close.
  EXPECT_TRUE(alice.peer->wait_for_channel_closed(5s));
  EXPECT_EQ(alice.frames->malformed(), 0u);
  const auto frames = alice.frames->frames();
  // Gaps are allowed here, unlike in the first streaming test; the order must still hold.
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].sequence, frames[i - 1].sequence);
}

// A window nothing is drawn in, on a clock that stands still: one picture, then nothing at all; a
// collaborator joining then gets that picture at once; a drawing reaches everybody once; so does the
// keep-alive when a second has passed.
TEST_F(StreamingManagerTest, AStillWindowSendsNothingUntilDrawnInOrKeptAliveAndANewcomerGetsItsPicture) {
  // Set by the test's thread and read by the capture side, hence atomic; shared so that the
  // session's function keeps it alive.
  auto drawn = std::make_shared<std::atomic<bool>>(false);
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  StreamingDependencies deps;
  deps.capture_session = [this, drawn] {
    // Reading the flag also clears it, so one drawing is reported once. Left set, it would bring a
    // new frame on every pass.
    return capture_session_over(std::ref(window), [drawn](std::uint32_t) { return drawn->exchange(false); });
  };
  // Time moves only when the test adds to now, so the real seconds slept below cannot set off a
  // keep-alive.
  deps.clock = [now] {
    return std::chrono::steady_clock::time_point{} + 1000h + std::chrono::nanoseconds(now->load());
  };
  auto manager = make_manager({1}, std::move(deps));
  Collaborator alice = connect(*manager);
  ASSERT_TRUE(runtime.run(manager->start_capture_loop()));
  // Equality is meant: if surplus frames came, the count would pass 1 and stay past it, and the
  // later checks would fail.
  ASSERT_TRUE(eventually([&] { return alice.frames->frame_count() == 1; }));
  // Thirty passes or so of nothing drawn.
  const std::uint32_t captures = window.calls();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(alice.frames->frame_count(), 1u);
  EXPECT_EQ(window.calls(), captures) << "not even captured";

  Collaborator bob = connect(*manager);
  ASSERT_TRUE(eventually([&] { return bob.frames->frame_count() == 1; }));
  // Neighbouring captures differ, so equal bytes mean the picture already held was sent again and
  // the window was not captured for bob.
  EXPECT_EQ(bob.frames->frames()[0].jpeg, alice.frames->frames()[0].jpeg) << "the same picture";
  EXPECT_GT(bob.frames->frames()[0].sequence, alice.frames->frames()[0].sequence);

  *drawn = true;
  // No time has passed on the clock, so this frame can only come from the drawing.
  ASSERT_TRUE(eventually([&] { return alice.frames->frame_count() == 2 && bob.frames->frame_count() == 2; }));
  *now += std::chrono::nanoseconds(1s).count();
  ASSERT_TRUE(eventually([&] { return alice.frames->frame_count() == 3 && bob.frames->frame_count() == 3; }));
  // About nine passes at 30 fps, in which one step of the clock must not bring a second
  // keep-alive.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(alice.frames->frame_count(), 3u);
  EXPECT_EQ(bob.frames->frame_count(), 3u);
  EXPECT_EQ(alice.frames->abandoned(), 0u);
  EXPECT_EQ(bob.frames->abandoned(), 0u);
  ASSERT_TRUE(runtime.run(manager->shutdown()));
}

// The real window system: what is drawn in a shared window reaches the collaborator.
TEST_F(StreamingManagerTest, WhatIsDrawnInARealWindowReachesTheCollaborator) {
  // The test ends here as skipped where no display is set.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";
  velarin::test::TestXClient client({"--class", "Drawing", "--size", "96x64"});
  ASSERT_TRUE(client.ready());
  StreamingDependencies deps;
  deps.capture_session = [] { return open_capture_session(); };
  // A clock that stands still: no keep-alive, only the server's report of the drawing brings a frame.
  deps.clock = [] { return std::chrono::steady_clock::time_point{} + 1000h; };
  auto manager = make_manager({client.window()}, std::move(deps));
  Collaborator carol = connect(*manager);
  ASSERT_TRUE(runtime.run(manager->start_capture_loop()));
  // The first picture must be through before the fill, so that the green one can only come from
  // the reported drawing.
  ASSERT_TRUE(eventually([&] { return carol.frames->frame_count() >= 1; }));

  client.process().write_line("fill 00ff00");
  // Waits for the client's confirmation, so the time allowed for the frame starts after the
  // drawing is done.
  ASSERT_TRUE(client.process().wait_for_line("filled 00ff00"));
  // JPEG is lossy, so the first pixel only has to be near 00ff00. The size check keeps a picture
  // that did not decode, whose rgb is empty, from being indexed. The synthetic window has green 0
  // in that pixel and could not pass.
  const auto green = [](const ReassembledFrame& frame) {
    const auto rgb = decode_jpeg(frame.jpeg).rgb;
    return rgb.size() > 3 && rgb[0] < 40 && rgb[1] > 215 && rgb[2] < 40;
  };
  // Only the newest frame counts, since those from before the fill have another colour.
  ASSERT_TRUE(eventually([&] {
    const auto frames = carol.frames->frames();
    return !frames.empty() && green(frames.back());
  }));
  ASSERT_TRUE(runtime.run(manager->shutdown()));
}

TEST_F(StreamingManagerTest, StoppedSessionLeavesNothingRunning) {
  // Taken once the fixture is set up, so its runtime and factory are part of the number.
  const std::size_t baseline = thread_count();
  // Weak, so the test itself does not keep the map alive and expired() tells whether the session
  // let go of it.
  std::weak_ptr<PeerMap> peers;
  // Declared outside the block, so the collaborator outlives the session and the checks below are
  // about the manager's end alone.
  Collaborator dave;
  {
    // With audio on: the audio task and the audio distributor must end as well.
    auto manager = make_manager({3}, {}, loopback_ice(), /*audio=*/true);
    peers = manager->peers();
    dave = connect(*manager);
    ASSERT_TRUE(runtime.run(manager->start_capture_loop()));
    ASSERT_TRUE(runtime.run(manager->start_capture_loop())) << "a second capture task";
    ASSERT_TRUE(eventually([&] { return dave.frames->frame_count() >= 3; }));
    // Shows that the session did add threads; otherwise the equal count at the end would prove
    // nothing.
    EXPECT_GT(thread_count(), baseline);
    ASSERT_TRUE(runtime.run(manager->shutdown()));
    manager.reset();  // the session's last reference: waits for the workers
  }
  EXPECT_TRUE(peers.expired()) << "the distributor let go of the peer map";
  EXPECT_EQ(thread_count(), baseline);
  const std::uint32_t captured = window.calls();
  // About six passes at 30 fps, enough for a capture task left behind to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(window.calls(), captured) << "no capture after the session ended";
}

}  // namespace
}  // namespace velarin::host
