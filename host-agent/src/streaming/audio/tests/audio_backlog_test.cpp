// The per-collaborator audio backlog against connections with exact backlogs, which a real channel on
// loopback cannot be made to show on cue.
#include "streaming/audio/audio_backlog.h"
#include "events/tests/event_recorder.h"

#include <gtest/gtest.h>

#include <vector>

namespace velarin::host {
namespace {

constexpr std::size_t kPacketBytes = 3863;  // one 10 ms block of 48 kHz stereo float samples

// Sends are recorded by the block number in the packet's first byte; while `backed_up`, the channel
// reports more than it may hold.
struct ScriptedChannel {
  bool backed_up = false;
  std::vector<int> received{};
  std::uint64_t buffered_amount() const { return backed_up ? 1 << 20 : 0; }
  Status send_data(const PacketBuffer& packet) {
    received.push_back(packet.bytes()[0]);
    return {};
  }
};

PacketBuffer block(int n) {
  std::vector<std::uint8_t> bytes(kPacketBytes, 0);
  bytes[0] = static_cast<std::uint8_t>(n);
  return PacketBuffer::copy_of(bytes);
}

std::vector<int> numbers(int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n) out.push_back(n);
  return out;
}

const ClientId kSlow = *ClientId::parse("6f1c1e9a-2b3c-4d5e-8f90-0123456789ab");
const ClientId kFast = *ClientId::parse("0f3e9a1c-2b4d-4e6f-8a0b-1c2d3e4f5a6b");

TEST(AudioBacklog, ABackedUpCollaboratorKeepsOnlyTheNewestAudioAndTheOthersLoseNothing) {
  testing::EventRecorder events;
  ScriptedChannel slow, fast;
  AudioBacklog slow_backlog, fast_backlog;
  int n = 0;
  const auto play = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      const PacketBuffer packet = block(++n);
      slow_backlog.deliver(slow, kSlow, packet);
      fast_backlog.deliver(fast, kFast, packet);
    }
  };

  play(5);
  EXPECT_EQ(slow.received, numbers(1, 5)) << "a healthy channel gets every block at once";

  slow.backed_up = true;
  play(40);  // 400 ms while the link is stuck
  EXPECT_EQ(slow.received, numbers(1, 5));
  EXPECT_EQ(slow_backlog.waiting(), AudioBacklog::kWaitingBlocks);
  EXPECT_EQ(slow_backlog.dropped(), 40u - AudioBacklog::kWaitingBlocks)
      << "the oldest went, and were counted";

  slow.backed_up = false;
  play(1);  // the link recovers: what waited goes, then the live block, at once
  EXPECT_EQ(slow.received.size(), 5u + AudioBacklog::kWaitingBlocks);
  EXPECT_EQ(slow.received.back(), n) << "live audio again";
  EXPECT_EQ(std::vector<int>(slow.received.begin() + 5, slow.received.end()), numbers(n - 12, n));
  EXPECT_EQ(slow_backlog.waiting(), 0u);
  EXPECT_EQ(events.lines(), std::vector<std::string>{"DEBUG Dropped 28 audio blocks for " +
                                                     kSlow.to_string() + " while its channel was backed up"});

  EXPECT_EQ(fast.received, numbers(1, n)) << "the other collaborator heard every block";
  EXPECT_EQ(fast_backlog.dropped(), 0u);
}

// A channel whose backlog starts where the row says and grows by every packet handed to it, as a
// link that sends nothing meanwhile would.
struct FillingChannel {
  std::uint64_t backlog = 0;
  std::vector<int> received{};
  std::uint64_t buffered_amount() const { return backlog; }
  Status send_data(const PacketBuffer& packet) {
    received.push_back(packet.bytes()[0]);
    backlog += packet.size();
    return {};
  }
};

TEST(AudioBacklog, AChannelTakesBlocksWhileItHoldsAtMostTwelveBlocksWorth) {
  constexpr std::uint64_t kRoom = AudioBacklog::kChannelBlocks * kPacketBytes;
  struct Case {
    const char* name;
    std::uint64_t backlog;
    std::uint64_t video_in_flight;
    int blocks;
    std::vector<int> sent;
    std::size_t waiting;
  };
  const Case kCases[] = {
      {"a byte under the room: the block goes", kRoom - 1, 0, 2, {1}, 1},
      {"exactly the room: the block goes", kRoom, 0, 2, {1}, 1},
      {"a byte over the room: the block waits", kRoom + 1, 0, 2, {}, 2},
      {"an empty channel takes blocks until it holds more than the room", 0, 0, 20, numbers(1, 13), 7},
      {"video in flight that acknowledgements bound is room: sound goes past it",
       kRoom + 300'000,
       300'000,
       2,
       {1},
       1},
      {"but not sound beyond its own room", kRoom + 300'001, 300'000, 2, {}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FillingChannel channel{c.backlog};
    AudioBacklog backlog;
    for (int n = 1; n <= c.blocks; ++n) backlog.deliver(channel, kSlow, block(n), c.video_in_flight);
    EXPECT_EQ(channel.received, c.sent);
    EXPECT_EQ(backlog.waiting(), c.waiting);
    EXPECT_EQ(backlog.dropped(), 0u);
  }
}

}  // namespace
}  // namespace velarin::host
