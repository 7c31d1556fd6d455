// The frame distributor's memory of pictures, on a clock that moves only when a test says: frames are
// put into its queue by hand and collaborators are real peer connections on loopback, so each rule is
// reached in a known order. Pictures are told apart by their width.
#include "streaming/video/frame_distributor.h"
#include "testing/answering_peer.h"
#include "testing/frame_collector.h"
#include "testing/loopback_peers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velarin::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FrameCollector;
using testing::loopback_ice;
using testing::to_candidate_init;

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

struct EncoderCues {
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};  // the next calls that fail
};

// The real encoder, failing the calls a test asks it to.
class FailingOnCue final : public FrameEncoder {
 public:
  explicit FailingOnCue(std::shared_ptr<EncoderCues> cues) : cues_(std::move(cues)) {}
  Result<std::span<const std::uint8_t>> compress_frame(const CapturedFrame& frame,
                                                       std::uint8_t quality) override {
    ++cues_->calls;
    if (cues_->failures > 0) {
      --cues_->failures;
      return make_error("injected encoder failure");
    }
    return real_->compress_frame(frame, quality);
  }
  Result<std::span<const std::uint8_t>> compress_region(const CapturedFrame& frame, const PixelRect& region,
                                                        std::uint8_t quality) override {
    return real_->compress_region(frame, region, quality);
  }

 private:
  std::shared_ptr<EncoderCues> cues_;
  std::unique_ptr<FrameEncoder> real_ = make_jpeg_encoder();
};

struct Remote {
  std::shared_ptr<FrameCollector> frames = std::make_shared<FrameCollector>();
  std::unique_ptr<AnsweringPeer> peer;

  std::vector<std::uint32_t> widths() const {
    std::vector<std::uint32_t> out;
    for (const auto& f : frames->frames()) out.push_back(f.width);
    return out;
  }
};

class FrameDistributorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
    ASSERT_TRUE(created) << created.message();
    factory = *created;
    // One slot: a send returns once the frame before it was taken, so two sends in a row prove that
    // everything before them was handled.
    auto queue = make_queue<CapturedFrame>(1);
    frames = std::move(queue.sender);
    FrameDistributorParams params;
    params.frames = std::move(queue.receiver);
    params.peers = peers;
    params.quality = std::make_shared<QualityControl>(AdaptiveQualityState(75, clock()));
    params.adaptive_quality = false;
    params.encoder = std::make_unique<FailingOnCue>(encoder);
    params.clock = [this] { return clock(); };
    asio::co_spawn(runtime, run_frame_distributor(std::move(params)), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { runtime.run(); });
  }
  void TearDown() override {
    frames.reset();  // the distributor ends with its queue
    work.reset();
    for (auto& t : threads) t.join();
  }

  std::chrono::steady_clock::time_point clock() const {
    return std::chrono::steady_clock::time_point{} + 1000h + std::chrono::milliseconds(now_ms.load());
  }

  template <class T>
  T await(asio::awaitable<T> task) {
    auto future = asio::co_spawn(runtime, std::move(task), asio::use_future);
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not complete";
      std::abort();
    }
    return future.get();
  }

  void send(CapturedFrame frame) { ASSERT_TRUE(await(frames.send(std::move(frame)))); }
  // A picture of `window`, `width` pixels wide.
  void picture(std::uint64_t window, std::uint32_t width) {
    CapturedFrame f;
    f.window_id = window;
    f.width = width;
    f.height = 16;
    f.rgba.resize(std::size_t{width} * 16 * 4, 0x80);
    send(std::move(f));
  }
  // News that nothing was drawn in `window`.
  void unchanged(std::uint64_t window) {
    CapturedFrame f;
    f.window_id = window;
    f.unchanged = true;
    send(std::move(f));
  }
  // Returns once every frame sent before has been handled.
  void handled() {
    unchanged(kNoSuchWindow);
    unchanged(kNoSuchWindow);
  }

  // A collaborator whose channel is open on the host's side, then added to the peers.
  Remote ready_collaborator() {
    Remote r;
    auto connection = PeerConnection::with_ice_config(loopback_ice(), factory);
    EXPECT_TRUE(connection) << connection.message();
    if (!connection) return r;
    EXPECT_TRUE((*connection)->create_data_channel());
    auto answering = AnsweringPeer::create(
        loopback_ice(), factory, [frames = r.frames](auto bytes, bool) { frames->on_message(bytes); });
    EXPECT_TRUE(answering) << answering.message();
    if (!answering) return r;
    r.peer = std::move(*answering);
    auto offer = (*connection)->create_offer();
    EXPECT_TRUE(offer) << offer.message();
    auto answer = r.peer->answer(*offer);
    EXPECT_TRUE(answer) << answer.message();
    EXPECT_TRUE((*connection)->set_remote_answer(*answer));
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end && !(*connection)->is_data_channel_ready();) {
      for (const auto& c : (*connection)->drain_ice_candidates())
        EXPECT_TRUE(r.peer->add_ice_candidate(to_candidate_init(c)));
      for (const auto& json : r.peer->drain_ice_candidates())
        EXPECT_TRUE((*connection)->add_ice_candidate(json));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE((*connection)->is_data_channel_ready());
    await([this, c = std::move(*connection)]() mutable -> asio::awaitable<bool> {
      PeerMap::WriteAccess access = co_await peers->write();
      access.entries()[ClientId::random()].connection = std::move(c);
      co_return true;
    }());
    return r;
  }

  static constexpr std::uint64_t kWindow = 1, kOther = 2, kNoSuchWindow = 99;
  asio::io_context runtime;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  std::shared_ptr<PeerFactory> factory;
  std::shared_ptr<PeerMap> peers = std::make_shared<PeerMap>();
  std::shared_ptr<EncoderCues> encoder = std::make_shared<EncoderCues>();
  std::atomic<std::int64_t> now_ms{0};
  QueueSender<CapturedFrame> frames;
};

TEST_F(FrameDistributorTest, APictureNobodyCouldTakeIsEncodedOnceForTheFirstToBeReady) {
  picture(kWindow, 64);
  picture(kWindow, 80);  // newer, still nobody: it replaces the one kept
  handled();
  EXPECT_EQ(encoder->calls, 0) << "nothing is encoded for nobody";

  Remote alice = ready_collaborator();
  unchanged(kWindow);
  handled();
  ASSERT_TRUE(eventually([&] { return alice.frames->frame_count() >= 1; }));
  EXPECT_EQ(alice.widths(), std::vector<std::uint32_t>{80});
  EXPECT_EQ(encoder->calls, 1);
}

TEST_F(FrameDistributorTest, AfterTheEncoderFailsOnANewerPictureTheOlderOneIsGivenToNobody) {
  Remote alice = ready_collaborator();
  picture(kWindow, 64);
  handled();
  ASSERT_TRUE(eventually([&] { return alice.frames->frame_count() == 1; }));

  encoder->failures = 1;
  picture(kWindow, 80);
  handled();
  Remote bob = ready_collaborator();
  unchanged(kWindow);  // bob lacks the latest picture, and there is none to give
  picture(kWindow, 96);
  handled();
  ASSERT_TRUE(eventually([&] { return bob.frames->frame_count() >= 1 && alice.frames->frame_count() >= 2; }));
  EXPECT_EQ(bob.widths(), std::vector<std::uint32_t>{96})
      << "the picture before the failure is not the latest";
  EXPECT_EQ(alice.widths(), (std::vector<std::uint32_t>{64, 96}));
}

TEST_F(FrameDistributorTest, AWindowSilentForFiveSecondsLosesItsKeptPicture) {
  struct Case {
    const char* name;
    std::int64_t silent_ms;
    std::vector<std::uint32_t> newcomer_gets;
  };
  const Case kCases[] = {
      {"silent a moment under five seconds: the newcomer is caught up", 4999, {64, 96}},
      {"silent five seconds: forgotten, the newcomer waits for a new picture", 5000, {96}},
  };
  Remote alice = ready_collaborator();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t alice_had = alice.frames->frame_count();
    picture(kWindow, 64);
    handled();
    ASSERT_TRUE(eventually([&] { return alice.frames->frame_count() == alice_had + 1; }));

    now_ms += c.silent_ms;
    unchanged(kOther);  // another window goes on being heard of
    handled();
    Remote newcomer = ready_collaborator();
    unchanged(kWindow);
    picture(kWindow, 96);
    handled();
    ASSERT_TRUE(eventually([&] { return newcomer.frames->frame_count() >= c.newcomer_gets.size(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(newcomer.widths(), c.newcomer_gets);
  }
}

}  // namespace
}  // namespace velarin::host
