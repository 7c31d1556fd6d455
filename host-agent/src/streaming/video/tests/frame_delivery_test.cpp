// The per-peer delivery rules against a connection with an exact backlog and exact refusals,
// which a real channel on loopback cannot be made to show on cue.
#include "streaming/video/frame_delivery.h"
#include "events/tests/event_recorder.h"
#include "streaming/packets/packets.h"
#include "streaming/video/picture_fanout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace velarin::host {
namespace {

// The batch rule itself runs as it does on the stack's thread, against a scripted channel.
struct ScriptedConnection {
  // Fixed by the test: sending does not add to it, so a backlog stays the same through a whole
  // batch and from one frame to the next.
  std::uint64_t backlog = 0;
  std::optional<std::size_t> refuse_at{};  // index of the first refused send
  bool stack_silent = false;               // the stack never answered
  std::vector<std::size_t> sent_sizes{};

  std::uint64_t buffered_amount() const { return backlog; }
  Status send(const PacketBuffer& packet) {
    // The index counts accepted sends over the connection's whole life. A refused send is not
    // recorded, so the count stays where it is and later sends are refused too, until refuse_at is
    // reset.
    if (refuse_at && sent_sizes.size() == *refuse_at) return make_error("SCTP send failed");
    sent_sizes.push_back(packet.size());
    return {};
  }
  Result<BatchResult> send_batch(const PacketBatch& packets, std::uint64_t max_buffered) {
    if (stack_silent) return make_error("Timed out waiting for the WebRTC stack to send on the data channel");
    // The connection passes itself as the channel, so send_packets works on the scripted backlog
    // and refusals above.
    return send_packets(*this, *packets, max_buffered);
  }
};

// Cuts a picture of jpeg_size filler bytes into the packets of frame 5. The bytes are no real
// JPEG, which is enough as nothing here decodes them. They sit in a static vector that outlives
// the call and is refilled by the next one.
PacketBatch cut(std::uint32_t jpeg_size) {
  static std::vector<std::uint8_t> jpeg;
  jpeg.assign(jpeg_size, 0xAB);
  const ChunkedFrame frame{5, 1280, 720, 4711, jpeg};
  auto packets = std::make_shared<std::vector<PacketBuffer>>();
  const std::uint16_t count = chunk_count(jpeg_size);
  for (std::uint16_t i = 0; i < count; ++i) packets->push_back(build_chunk_packet(frame, count, i));
  return packets;
}

// A fixed id, because the expected log lines spell it out.
const ClientId kClient = *ClientId::parse("6f1c1e9a-2b3c-4d5e-8f90-0123456789ab");

TEST(FrameDelivery, SendsEveryChunkInOrder) {
  const auto packets = cut(20000);
  ScriptedConnection peer;
  EXPECT_EQ(deliver_frame(peer, kClient, packets, 1 << 20), FrameDelivery::sent);
  // The 20000 bytes split into 8192, 8192 and 3616, and each packet carries 37 bytes more.
  EXPECT_EQ(peer.sent_sizes, (std::vector<std::size_t>{8229, 8229, 3653}));
}

TEST(FrameDelivery, RefusedChunkEndsTheFrameForThatPeerOnly) {
  // Created before the deliveries so that it catches what they log.
  testing::EventRecorder events;
  const auto packets = cut(20000);
  ScriptedConnection failing{.refuse_at = 1};
  ScriptedConnection silent{.stack_silent = true};
  ScriptedConnection healthy;
  EXPECT_EQ(deliver_frame(failing, kClient, packets, 1 << 20), FrameDelivery::send_failed);
  EXPECT_EQ(deliver_frame(silent, kClient, packets, 1 << 20), FrameDelivery::send_failed);
  EXPECT_EQ(deliver_frame(healthy, kClient, packets, 1 << 20), FrameDelivery::sent);
  EXPECT_EQ(failing.sent_sizes.size(), 1u) << "no third chunk after the second was refused";
  EXPECT_EQ(healthy.sent_sizes.size(), 3u);
  // The whole list is compared, so this also proves one line for each failed delivery and none for
  // the healthy peer.
  EXPECT_EQ(
      events.lines(),
      (std::vector<std::string>{
          "DEBUG Failed to send chunk to 6f1c1e9a-2b3c-4d5e-8f90-0123456789ab: SCTP send failed",
          "DEBUG Failed to send chunk to 6f1c1e9a-2b3c-4d5e-8f90-0123456789ab: Timed out waiting for the "
          "WebRTC stack to send on the data channel"}));
}

TEST(FrameDelivery, PeerWithMoreThanTheAllowedBacklogSkipsTheFrame) {
  testing::EventRecorder events;
  const auto packets = cut(20000);
  // The limit comes to 2 * (20000 + 3 * 37) = 40222 bytes.
  const std::uint64_t two_frames = 2 * (20000 + 3 * kChunkPacketOverhead);
  struct Case {
    std::uint64_t backlog;
    FrameDelivery expected;
  };
  // A backlog equal to the limit still lets the frame through and one byte more skips it. The last
  // case, 16 << 20, is the 16777216 in the log line checked below.
  for (const Case c : {Case{0, FrameDelivery::sent}, Case{two_frames, FrameDelivery::sent},
                       Case{two_frames + 1, FrameDelivery::skipped_backlog},
                       Case{16u << 20, FrameDelivery::skipped_backlog}}) {
    ScriptedConnection peer{.backlog = c.backlog};
    EXPECT_EQ(deliver_frame(peer, kClient, packets, two_frames), c.expected) << "backlog " << c.backlog;
    // A skipped frame is skipped whole: not even its first chunk goes out.
    EXPECT_EQ(peer.sent_sizes.size(), c.expected == FrameDelivery::sent ? 3u : 0u) << "backlog " << c.backlog;
  }
  EXPECT_EQ(
      events.count(
          "DEBUG Skipping frame for 6f1c1e9a-2b3c-4d5e-8f90-0123456789ab: 16777216 bytes still buffered"),
      1u);
}

}  // namespace
}  // namespace velarin::host

namespace velarin::host {
namespace {

TEST(FrameDelivery, OnlyRefusedChunksCountAgainstTheQuality) {
  using namespace std::chrono_literals;
  // A made-up time, so the adjustment below depends on no real clock.
  const auto t0 = AdaptiveQualityState::Clock::time_point{} + 1000h;
  const auto packets = cut(20000);
  ScriptedConnection backed_up{.backlog = 1 << 20};
  // Refusing at index 0 means nothing is ever recorded, so this connection fails every delivery
  // and can be used again across the cases.
  ScriptedConnection refusing{.refuse_at = 0};
  ScriptedConnection healthy;
  struct Case {
    const char* what;
    std::vector<ScriptedConnection*> deliveries;
    int quality_after;
  };
  // Three failures with no sent frame between them cost 10 points of quality. The last case has
  // three as well, but the sent frame leaves only one counted after it, so 75 stays.
  const Case cases[] = {
      {"skipped frames are no failures", {&backed_up, &backed_up, &backed_up, &backed_up}, 75},
      {"refused chunks are", {&refusing, &refusing, &refusing}, 65},
      {"a skip between failures neither adds nor resets", {&refusing, &refusing, &backed_up, &refusing}, 65},
      {"a sent frame resets the failures", {&refusing, &refusing, &healthy, &refusing}, 75},
  };
  for (const auto& c : cases) {
    AdaptiveQualityState quality(75, t0);
    for (ScriptedConnection* peer : c.deliveries)
      count_delivery(quality, deliver_frame(*peer, kClient, packets, 4096));
    // Adjusted once, after all the deliveries of the case, one second after the state was made.
    quality.maybe_adjust(30, 90, t0 + 1s);
    EXPECT_EQ(quality.current_quality, c.quality_after) << c.what;
  }
}

}  // namespace
}  // namespace velarin::host

namespace velarin::host {
namespace {

// Reads bytes 1 to 4, highest first, so 0, 0, 0, 7 gives 7. The chunk must hold at least five
// bytes. Each is widened before its shift, as a byte of 0x80 or more moved up by 24 would not fit
// a signed int.
std::uint32_t sequence_of(std::span<const std::uint8_t> chunk) {
  return (std::uint32_t{chunk[1]} << 24) | (std::uint32_t{chunk[2]} << 16) | (std::uint32_t{chunk[3]} << 8) |
         chunk[4];
}

// A collaborator as the fanout sees it: its connection records what reached it.
struct Collaborator {
  ClientId id = ClientId::random();
  ScriptedConnection connection{};
  std::vector<std::vector<std::uint8_t>> received{};

  // The recipient points at this object, which therefore must stay in place for as long as the
  // list is used.
  Recipient<Collaborator> as_recipient() { return {id, this}; }
  std::uint64_t buffered_amount() const { return connection.backlog; }
  Result<BatchResult> send_batch(const PacketBatch& packets, std::uint64_t max_buffered) {
    // The connection records only sizes, so the bytes are taken from the batch afterwards.
    // Accepted packets are the first ones of the batch, so i - before is the index in it: with one
    // chunk held from earlier, entries 1 to 3 are packets 0 to 2.
    const std::size_t before = connection.sent_sizes.size();
    auto sent = connection.send_batch(packets, max_buffered);
    for (std::size_t i = before; i < connection.sent_sizes.size(); ++i) {
      const auto bytes = (*packets)[i - before].bytes();
      received.emplace_back(bytes.begin(), bytes.end());
    }
    return sent;
  }
  // The sequences of the frames whose every chunk arrived, in order.
  std::vector<std::uint32_t> whole_frames() const {
    std::vector<std::uint32_t> frames;
    // Reads in steps of three, so it holds only for pictures of three chunks and a peer that never
    // got part of one. Sequences 5, 7, 7, 7 would be grouped as 5, 7, 7 and yield no frame.
    for (std::size_t i = 0; i + 2 < received.size(); i += 3) {
      if (sequence_of(received[i]) == sequence_of(received[i + 2]))
        frames.push_back(sequence_of(received[i]));
    }
    return frames;
  }
};

std::vector<Recipient<Collaborator>> recipients(std::initializer_list<Collaborator*> collaborators) {
  std::vector<Recipient<Collaborator>> list;
  for (Collaborator* c : collaborators) list.push_back(c->as_recipient());
  return list;
}

TEST(PictureFanout, WhoeverMissedTheLatestPictureGetsItOnceItCanAndNobodyElseDoes) {
  const auto picture = cut(20000);  // three chunks, frame 5
  const auto none = [](FrameDelivery) {};
  PictureFanout fanout;
  // The backlog of 1048576 is far above the limit of 4096 used below, and refusing takes one chunk
  // before it fails.
  Collaborator steady, backed_up{.connection = {.backlog = 1 << 20}},
      refusing{.connection = {.refuse_at = 1}};
  auto present = recipients({&steady, &backed_up, &refusing});
  std::span<const Recipient<Collaborator>> all(present);

  // Counts only those who got the picture whole, here steady.
  EXPECT_EQ(fanout.send_new(7, picture, all, 4096, none), 1u);
  EXPECT_TRUE(fanout.anyone_lacks(7, all));
  EXPECT_FALSE(fanout.anyone_lacks(7, std::span<const Recipient<Collaborator>>(present.data(), 1)));

  // Still backed up: nothing, and no copy made for it. The refused one had one chunk of frame 5.
  std::uint32_t next = 6;
  EXPECT_EQ(fanout.catch_up(7, next, all, 4096, none), 0u);
  EXPECT_EQ(next, 7u) << "frame 6 was tried on the refusing one";
  backed_up.connection.backlog = 0;
  refusing.connection.refuse_at.reset();
  // Both are served under one number, 7, so next moves on by one and not by two.
  EXPECT_EQ(fanout.catch_up(7, next, all, 4096, none), 2u);
  EXPECT_FALSE(fanout.anyone_lacks(7, all));
  EXPECT_EQ(fanout.catch_up(7, next, all, 4096, none), 0u) << "all hold the latest picture";
  EXPECT_EQ(next, 8u) << "no number used up when nothing is sent";

  EXPECT_EQ(steady.whole_frames(), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(backed_up.whole_frames(), (std::vector<std::uint32_t>{7}));
  // One chunk of frame 5 and three of frame 7. They are looked at one by one because whole_frames
  // cannot group them after a broken frame.
  ASSERT_EQ(refusing.received.size(), 4u);
  EXPECT_EQ(sequence_of(refusing.received[0]), 5u);
  EXPECT_EQ(sequence_of(refusing.received[1]), 7u) << "a new number: the receiver dropped the broken frame 5";
  // The same picture: only the sequence and the time stamp differ.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto original = (*picture)[i].bytes();
    const auto& again = backed_up.received[i];
    ASSERT_EQ(again.size(), original.size());
    // Skips bytes 1 to 4, the sequence, and 29 to 36, the time stamp; the picture's own bytes
    // start at 37.
    EXPECT_TRUE(std::equal(again.begin() + 5, again.begin() + 29, original.begin() + 5));
    EXPECT_TRUE(std::equal(again.begin() + 37, again.end(), original.begin() + 37));
  }
}

TEST(PictureFanout, ANewcomerGetsTheLatestPictureAndAnOutdatedOneIsGivenToNobody) {
  const auto none = [](FrameDelivery) {};
  PictureFanout fanout;
  Collaborator first, newcomer;
  auto only_first = recipients({&first});
  auto both = recipients({&first, &newcomer});
  EXPECT_EQ(
      fanout.send_new(7, cut(20000), std::span<const Recipient<Collaborator>>(only_first), 1 << 20, none),
      1u);

  std::uint32_t next = 6;
  // One delivery: first already holds the picture, so only the newcomer is sent it.
  EXPECT_EQ(fanout.catch_up(7, next, std::span<const Recipient<Collaborator>>(both), 1 << 20, none), 1u);
  EXPECT_EQ(newcomer.whole_frames(), (std::vector<std::uint32_t>{6}));

  // A collaborator that left and comes back under the same id holds nothing.
  fanout.forget_collaborators_unless([&](const ClientId& id) { return id == first.id; });
  // Only first was kept, so the newcomer counts as lacking the picture although it received it a
  // moment ago.
  EXPECT_TRUE(fanout.anyone_lacks(7, std::span<const Recipient<Collaborator>>(both)));

  // Done while the newcomer is known to lack the picture, so the 0 below comes from the picture
  // being gone and not from everyone having it.
  fanout.outdate(7);
  EXPECT_FALSE(fanout.has_picture(7));
  EXPECT_EQ(fanout.catch_up(7, next, std::span<const Recipient<Collaborator>>(both), 1 << 20, none), 0u);
  EXPECT_EQ(newcomer.whole_frames(), (std::vector<std::uint32_t>{6}));
}

}  // namespace
}  // namespace velarin::host
