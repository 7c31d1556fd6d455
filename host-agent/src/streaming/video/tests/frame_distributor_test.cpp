// The frame distributor's memory of pictures, on a clock that moves only when a test says: frames are
// put into its queue by hand and collaborators are real peer connections on loopback, so each rule is
// reached in a known order. Pictures are told apart by their width.
#include "streaming/video/frame_distributor.h"
#include "testing/answering_peer.h"
#include "testing/frame_collector.h"
#include "testing/loopback_peers.h"
#include "testing/observed_encoder.h"
#include "testing/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace velarin::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::EncoderCues;
using testing::FrameCollector;
using testing::loopback_ice;
using testing::ObservedEncoder;
using testing::to_candidate_init;

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// The grey of a one-grey JPEG, to a sixteenth (greys are picked mid-way between sixteenths).
std::string grey_of(std::span<const std::uint8_t> jpeg) {
  tjhandle handle = tjInitDecompress();
  int w = 0, h = 0, subsampling = 0, colourspace = 0;
  auto* bytes = const_cast<unsigned char*>(jpeg.data());
  std::string out = "#?";
  if (tjDecompressHeader3(handle, bytes, jpeg.size(), &w, &h, &subsampling, &colourspace) == 0) {
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    if (tjDecompress2(handle, bytes, jpeg.size(), rgb.data(), w, w * 3, h, TJPF_RGB, 0) == 0)
      out = "#" + std::to_string(rgb[0] / 16);
  }
  tjDestroy(handle);
  return out;
}

// Every message a collaborator got, as bytes (less the send time) and as what it stands for: "whole
// <sequence> <width>" for each completed frame, "regions <sequence> on <base>: x,y wxh ..." for each complete
// pass.
struct Received {
  mutable std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> messages;
  std::vector<std::string> log;
  FrameReassembler frames;
  std::string pass;  // in progress

  void on_message(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex);
    messages.emplace_back(bytes.begin(), bytes.end());
    // Every byte but the chunk header's send time, which is the wall clock's.
    if (bytes.size() >= 37) std::fill(messages.back().begin() + 29, messages.back().begin() + 37, 0);
    const MediaPacket packet = read_media_packet(bytes);
    if (const auto* chunk = std::get_if<VideoChunk>(&packet)) {
      if (auto frame = frames.push(*chunk))
        log.push_back("whole " + std::to_string(frame->sequence) + " " + std::to_string(frame->width) + " " +
                      grey_of(frame->jpeg));
    } else if (const auto* region = std::get_if<RegionChunk>(&packet)) {
      if (region->chunk.index != 0) return;
      if (region->region_index == 0)
        pass = "regions " + std::to_string(region->chunk.sequence) + " on " +
               std::to_string(region->base_sequence) + ":";
      pass += " " + std::to_string(region->x) + "," + std::to_string(region->y) + " " +
              std::to_string(region->width) + "x" + std::to_string(region->height) + " " +
              (region->chunk.count == 1 ? grey_of(region->chunk.payload) : "#?");
      if (region->region_index + 1 == region->region_count) log.push_back(pass);
    }
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex);
    return log;
  }
  std::vector<std::vector<std::uint8_t>> bytes() const {
    std::lock_guard lock(mutex);
    return messages;
  }
};

struct Remote {
  ClientId client = ClientId::random();
  std::shared_ptr<FrameCollector> frames = std::make_shared<FrameCollector>();
  std::shared_ptr<Received> received = std::make_shared<Received>();
  std::unique_ptr<AnsweringPeer> peer;
  std::shared_ptr<PeerLink> link;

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
    start_distributor();
  }
  // A distributor that knows nothing yet, with no collaborators; the one before ends with its queue.
  void restart() {
    peers = std::make_shared<PeerMap>();
    start_distributor();
  }
  void start_distributor() {
    // One slot: a send returns once the frame before it was taken, so two sends in a row prove that
    // everything before them was handled.
    auto queue = make_queue<CapturedFrame>(1);
    frames = std::move(queue.sender);
    FrameDistributorParams params;
    params.frames = std::move(queue.receiver);
    params.peers = peers;
    params.quality = std::make_shared<QualityControl>(AdaptiveQualityState(75, clock()));
    params.adaptive_quality = false;
    params.encoder = std::make_unique<ObservedEncoder>(encoder);
    params.clock = [this] { return clock(); };
    asio::co_spawn(runtime.executor(), run_frame_distributor(std::move(params)), asio::detached);
  }
  void TearDown() override {
    frames.reset();
    EXPECT_TRUE(runtime.drain()) << "the distributor ends with its queue";
  }

  std::chrono::steady_clock::time_point clock() const {
    return std::chrono::steady_clock::time_point{} + 1000h + std::chrono::milliseconds(now_ms.load());
  }

  void send(CapturedFrame frame) { ASSERT_TRUE(runtime.run(frames.send(std::move(frame)))); }
  // A picture of `window`, `width` pixels wide.
  void picture(std::uint64_t window, std::uint32_t width) {
    CapturedFrame f;
    f.window_id = window;
    f.width = width;
    f.height = 16;
    f.rgba.resize(std::size_t{width} * 16 * 4, 0x80);
    send(std::move(f));
  }
  // A 256x128 picture of `window` in one grey, `changed` since the one before (absent: all of it).
  void drawn(std::uint64_t window, std::uint8_t grey, std::optional<std::vector<PixelRect>> changed) {
    CapturedFrame f;
    f.window_id = window;
    f.width = 256;
    f.height = 128;
    f.rgba.resize(std::size_t{256} * 128 * 4, grey);
    f.changed = std::move(changed);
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

  // A collaborator whose channel is open on the host's side, then added to the peers; under `client`,
  // its connection replaces the one there as a fresh entry, as the manager's add_peer does.
  Remote ready_collaborator(std::optional<PeerWishes> wishes = std::nullopt,
                            std::optional<ClientId> client = std::nullopt) {
    Remote r;
    if (client) r.client = *client;
    if (wishes) {
      r.link = std::make_shared<PeerLink>();
      r.link->set_wishes(*wishes);
    }
    auto connection = PeerConnection::with_ice_config(loopback_ice(), factory);
    EXPECT_TRUE(connection) << connection.message();
    if (!connection) return r;
    EXPECT_TRUE((*connection)->create_data_channel());
    auto answering = AnsweringPeer::create(loopback_ice(), factory,
                                           [frames = r.frames, received = r.received](auto bytes, bool) {
                                             frames->on_message(bytes);
                                             received->on_message(bytes);
                                           });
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
    std::unique_ptr<PeerConnection> replaced;
    runtime.run([this, &replaced, client = r.client, c = std::move(*connection),
                 link = r.link]() mutable -> asio::awaitable<bool> {
      PeerMap::WriteAccess access = co_await peers->write();
      PeerState& state = access.entries()[client];
      replaced = std::move(state.connection);
      state = PeerState{std::move(c), std::move(link)};
      co_return true;
    }());
    return r;
  }

  static constexpr std::uint64_t kWindow = 1, kOther = 2, kNoSuchWindow = 99;
  std::shared_ptr<PeerFactory> factory;
  std::shared_ptr<PeerMap> peers = std::make_shared<PeerMap>();
  std::shared_ptr<EncoderCues> encoder = std::make_shared<EncoderCues>();
  std::atomic<std::int64_t> now_ms{0};
  QueueSender<CapturedFrame> frames;
  testing::Runtime runtime{2};  // last: stopped first, before what its tasks use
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

// The sequence of the last update a collaborator got, once it got `count` of them.
std::uint32_t last_sequence(const Remote& r, std::size_t count) {
  EXPECT_TRUE(eventually([&] { return r.received->seen().size() >= count; }));
  const auto seen = r.received->seen();
  if (seen.empty()) return 0;
  return static_cast<std::uint32_t>(std::stoul(seen.back().substr(seen.back().find_first_of("0123456789"))));
}

TEST_F(FrameDistributorTest, RegionsGoToThoseWhoAskAndWholeFramesToOthersUnchanged) {
  struct Step {
    std::uint8_t grey;
    std::optional<std::vector<PixelRect>> changed;
  };
  const Step kScript[] = {
      {0x48, std::nullopt},
      {0x58, std::vector<PixelRect>{{0, 0, 64, 64}}},
      {0x68, std::vector<PixelRect>{{128, 64, 64, 64}}},
      {0x78, std::vector<PixelRect>{{0, 0, 256, 128}}},  // all of it: one whole frame is cheaper
  };
  // The same pictures to a collaborator that asks for nothing, alone and then beside one that takes
  // regions and acknowledges each update as it comes.
  std::vector<std::vector<std::uint8_t>> alone;
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "beside a collaborator taking regions" : "alone");
    if (beside) restart();
    Remote plain = ready_collaborator();
    Remote linked;
    if (beside) linked = ready_collaborator(PeerWishes{.regions = true, .acks = true});
    std::size_t step = 0;
    for (const Step& s : kScript) {
      drawn(kWindow, s.grey, s.changed);
      unchanged(kWindow);
      handled();
      ++step;
      ASSERT_TRUE(eventually([&] { return plain.frames->frame_count() == step; }));
      if (beside) linked.link->acknowledged(last_sequence(linked, step), clock());
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(plain.received->seen(), (std::vector<std::string>{"whole 0 256 #4", "whole 1 256 #5",
                                                                "whole 2 256 #6", "whole 3 256 #7"}));
    if (!beside) {
      alone = plain.received->bytes();
      continue;
    }
    EXPECT_TRUE(plain.received->bytes() == alone) << "the same bytes as without the other collaborator";
    EXPECT_EQ(linked.received->seen(),
              (std::vector<std::string>{"whole 0 256 #4", "regions 1 on 0: 0,0 64x64 #5",
                                        "regions 2 on 1: 128,64 64x64 #6", "whole 3 256 #7"}));
  }
}

TEST_F(FrameDistributorTest, ACollaboratorWhoseAcknowledgementsLagIsHeldThenGivenTheLatestPicture) {
  struct Case {
    const char* name;
    PeerWishes wishes;
    std::vector<std::string> before;  // the two updates that fill its window
    std::string after_ack;
  };
  const Case kCases[] = {
      {"regions and acks",
       {.regions = true, .acks = true},
       {"whole 0 256 #4", "regions 1 on 0: 0,0 64x64 #5"},
       "regions 2 on 1: 192,0 64x64 #7 128,64 64x64 #7"},
      {"acks only", {.regions = false, .acks = true}, {"whole 0 256 #4", "whole 1 256 #5"}, "whole 2 256 #7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    restart();
    Remote r = ready_collaborator(c.wishes);
    drawn(kWindow, 0x48, std::nullopt);
    drawn(kWindow, 0x58, std::vector<PixelRect>{{0, 0, 64, 64}});
    handled();
    ASSERT_TRUE(eventually([&] { return r.received->seen().size() == 2; }));
    // Two updates unacknowledged: what comes next waits, and nothing is sent for it.
    drawn(kWindow, 0x68, std::vector<PixelRect>{{128, 64, 64, 64}});
    drawn(kWindow, 0x78, std::vector<PixelRect>{{192, 0, 64, 64}});
    unchanged(kWindow);
    handled();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(r.received->seen(), c.before);

    r.link->acknowledged(1, clock());
    unchanged(kWindow);
    handled();
    ASSERT_TRUE(eventually([&] { return r.received->seen().size() == 3; }));
    EXPECT_EQ(r.received->seen().back(), c.after_ack) << "what it missed, from the latest picture";
    unchanged(kWindow);
    handled();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(r.received->seen().size(), 3u) << "up to date: nothing more";
  }
}

// A collaborator whose connection was renewed (it asked for a fresh link) is a newcomer on the new one,
// even where no pass saw the gap between the two: the picture comes whole at once, though the window
// keeps still and the clock stands still.
TEST_F(FrameDistributorTest, AConnectionRenewedUnderTheSameClientGetsThePictureWholeAtOnce) {
  struct Case {
    const char* name;
    std::optional<PeerWishes> wishes;
  };
  const Case kCases[] = {
      {"whole frames only", std::nullopt},
      {"regions and acks, the old connection's two frames never acknowledged",
       PeerWishes{.regions = true, .acks = true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    restart();
    Remote before = ready_collaborator(c.wishes);
    drawn(kWindow, 0x48, std::nullopt);
    drawn(kWindow, 0x58, std::vector<PixelRect>{{0, 0, 64, 64}});
    handled();
    ASSERT_TRUE(eventually([&] { return before.received->seen().size() == 2; }));

    Remote renewed = ready_collaborator(c.wishes, before.client);
    unchanged(kWindow);
    handled();
    ASSERT_TRUE(eventually([&] { return !renewed.received->seen().empty(); }));
    EXPECT_EQ(renewed.received->seen().front(), "whole 2 256 #5");
  }
}

TEST_F(FrameDistributorTest, AnAcknowledgingCollaboratorsLinkKnowsItsVideoInFlight) {
  Remote r = ready_collaborator(PeerWishes{.regions = true, .acks = true});
  drawn(kWindow, 0x48, std::nullopt);
  handled();
  ASSERT_TRUE(eventually([&] { return r.received->seen().size() == 1; }));
  const std::uint64_t whole = r.link->video_in_flight();
  EXPECT_GT(whole, 0u) << "sound is told what it may go past";

  drawn(kWindow, 0x58, std::vector<PixelRect>{{0, 0, 64, 64}});
  handled();
  ASSERT_TRUE(eventually([&] { return r.received->seen().size() == 2; }));
  EXPECT_GT(r.link->video_in_flight(), whole) << "the pass joins the frame";

  r.link->acknowledged(1, clock());
  unchanged(kWindow);
  handled();
  EXPECT_TRUE(eventually([&] { return r.link->video_in_flight() == 0; })) << "both acknowledged";
}

}  // namespace
}  // namespace velarin::host
