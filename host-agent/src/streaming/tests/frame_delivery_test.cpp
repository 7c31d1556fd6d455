// The per-peer delivery rules against a connection with an exact backlog and exact refusals,
// which a real channel on loopback cannot be made to show on cue.
#include "streaming/frame_delivery.h"
#include "events/tests/event_recorder.h"
#include "streaming/packets.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velarin::host {
namespace {

// Has just the two calls deliver_frame makes on a connection. The backlog is fixed: sending does
// not add to it, so a test alone decides whether a frame fits.
struct ScriptedConnection {
  std::uint64_t backlog = 0;
  std::optional<std::size_t> refuse_at{};  // index of the first refused send
  std::vector<std::size_t> sent_sizes{};

  std::uint64_t buffered_amount() const { return backlog; }
  Status send_data(const PacketBuffer& packet) {
    // A refused packet is not recorded, so the count stays at refuse_at and later sends are
    // refused as well. With refuse_at = 0 nothing is ever accepted.
    if (refuse_at && sent_sizes.size() == *refuse_at) return make_error("SCTP send failed");
    sent_sizes.push_back(packet.size());
    return {};
  }
};

// Builds the packets of one frame with a payload of jpeg_size equal bytes, which need not be a
// real JPEG since delivery does not decode it.
std::vector<PacketBuffer> cut(std::uint32_t jpeg_size) {
  static std::vector<std::uint8_t> jpeg;
  jpeg.assign(jpeg_size, 0xAB);
  const ChunkedFrame frame{5, 1280, 720, 4711, jpeg};
  std::vector<PacketBuffer> packets;
  const std::uint16_t count = chunk_count(jpeg_size);
  for (std::uint16_t i = 0; i < count; ++i) packets.push_back(build_chunk_packet(frame, count, i));
  return packets;
}

const ClientId kClient = *ClientId::parse("6f1c1e9a-2b3c-4d5e-8f90-0123456789ab");

TEST(FrameDelivery, SendsEveryChunkInOrder) {
  const auto packets = cut(20000);
  ScriptedConnection peer;
  EXPECT_EQ(deliver_frame(peer, kClient, packets, 1 << 20), FrameDelivery::sent);
  // 20000 bytes are cut into payloads of 8192, 8192 and 3616, each behind a 37-byte header: 8229,
  // 8229 and 3653.
  EXPECT_EQ(peer.sent_sizes, (std::vector<std::size_t>{8229, 8229, 3653}));
}

TEST(FrameDelivery, RefusedChunkEndsTheFrameForThatPeerOnly) {
  testing::EventRecorder events;
  const auto packets = cut(20000);
  // Index 1 lets the first chunk through and refuses the second, so the frame breaks off in its
  // middle.
  ScriptedConnection failing{.refuse_at = 1};
  ScriptedConnection healthy;
  EXPECT_EQ(deliver_frame(failing, kClient, packets, 1 << 20), FrameDelivery::send_failed);
  EXPECT_EQ(deliver_frame(healthy, kClient, packets, 1 << 20), FrameDelivery::sent);
  EXPECT_EQ(failing.sent_sizes.size(), 1u) << "no third chunk after the second was refused";
  EXPECT_EQ(healthy.sent_sizes.size(), 3u);
  // The comparison covers the complete log: one line for the refusal, none for the healthy peer.
  EXPECT_EQ(events.lines(),
            std::vector<std::string>{
                "DEBUG Failed to send chunk to 6f1c1e9a-2b3c-4d5e-8f90-0123456789ab: SCTP send failed"});
}

TEST(FrameDelivery, PeerWithMoreThanTheAllowedBacklogSkipsTheFrame) {
  testing::EventRecorder events;
  const auto packets = cut(20000);
  // The limit is inclusive: a backlog of exactly two_frames still gets the frame, one byte more
  // does not. The frame is sent whole or not at all, hence 3 sends or 0.
  const std::uint64_t two_frames = 2 * (20000 + 3 * kChunkPacketOverhead);
  struct Case {
    std::uint64_t backlog;
    FrameDelivery expected;
  };
  for (const Case c : {Case{0, FrameDelivery::sent}, Case{two_frames, FrameDelivery::sent},
                       Case{two_frames + 1, FrameDelivery::skipped_backlog},
                       Case{16u << 20, FrameDelivery::skipped_backlog}}) {
    ScriptedConnection peer{.backlog = c.backlog};
    EXPECT_EQ(deliver_frame(peer, kClient, packets, two_frames), c.expected) << "backlog " << c.backlog;
    EXPECT_EQ(peer.sent_sizes.size(), c.expected == FrameDelivery::sent ? 3u : 0u) << "backlog " << c.backlog;
  }
  // 16u << 20 is 16777216, so this line belongs to the last case.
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
  // An invented start time; the adjustment below is asked for at t0 + 1s, so the test need not
  // sleep.
  const auto t0 = AdaptiveQualityState::Clock::time_point{} + 1000h;
  const auto packets = cut(20000);
  // The limit used below is 4096 bytes, so a backlog of 1048576 is a skip each time. The three
  // connections can be shared by the cases because earlier deliveries do not change how they
  // answer.
  ScriptedConnection backed_up{.backlog = 1 << 20};
  ScriptedConnection refusing{.refuse_at = 0};
  ScriptedConnection healthy;
  struct Case {
    const char* what;
    std::vector<ScriptedConnection*> deliveries;
    int quality_after;
  };
  // Three refusals without a sent frame between them take the quality from 75 to 65. In the last
  // case the sent frame clears the first two, and the one after it is too few.
  const Case cases[] = {
      {"skipped frames are no failures", {&backed_up, &backed_up, &backed_up, &backed_up}, 75},
      {"refused chunks are", {&refusing, &refusing, &refusing}, 65},
      {"a skip between failures neither adds nor resets", {&refusing, &refusing, &backed_up, &refusing}, 65},
      {"a sent frame resets the failures", {&refusing, &refusing, &healthy, &refusing}, 75},
  };
  for (const auto& c : cases) {
    // A new state per case, so that failures do not carry over from the one before.
    AdaptiveQualityState quality(75, t0);
    for (ScriptedConnection* peer : c.deliveries)
      count_delivery(quality, deliver_frame(*peer, kClient, packets, 4096));
    quality.maybe_adjust(30, 90, t0 + 1s);
    EXPECT_EQ(quality.current_quality, c.quality_after) << c.what;
  }
}

}  // namespace
}  // namespace velarin::host
