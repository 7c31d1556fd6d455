// What a receiver keeps of a hostile sender's chunks: never more than the size limit, and a lost frame
// costs nothing once it is known to be lost.
#include "streaming/packets/frame_reassembler.h"

#include <gtest/gtest.h>

#include "testing/packet_fixtures.h"

namespace velarin::host {
namespace {
using namespace velarin::host::testing;

// Reads and pushes every message; the sequences of the frames completed.
std::vector<std::uint32_t> push_all(FrameReassembler& frames,
                                    const std::vector<std::vector<std::uint8_t>>& messages) {
  std::vector<std::uint32_t> completed;
  for (const auto& m : messages) {
    const MediaPacket packet = read_media_packet(m);
    const auto* chunk = std::get_if<VideoChunk>(&packet);
    if (!chunk) continue;
    if (auto frame = frames.push(*chunk)) completed.push_back(frame->sequence);
  }
  return completed;
}

TEST(FrameReassembler, KeepsNoFrameAboveItsLimit) {
  FrameReassembler frames(3 * 8192);
  auto messages = frame_messages(1, jpeg_bytes(3 * 8192 + 1));  // one byte over: four chunks
  const auto fits = frame_messages(2, jpeg_bytes(3 * 8192));
  messages.insert(messages.end(), fits.begin(), fits.end());
  EXPECT_EQ(push_all(frames, messages), std::vector<std::uint32_t>{2});
  EXPECT_EQ(frames.frames_dropped(), 1u) << "the large frame counts once, for all its chunks";
}

TEST(FrameReassembler, AHeaderClaimingTheLargestFrameHoldsNothingUntilItsChunksCome) {
  // 65535 chunks of 8192 bytes: what the header allows at most. Only the first chunk arrives.
  ChunkFields fields;
  fields.count = 65535;
  fields.jpeg_size = 65535u * 8192u;
  const auto first = chunk_message(fields, std::vector<std::uint8_t>(8192, 1));
  FrameReassembler frames;
  EXPECT_TRUE(push_all(frames, {first}).empty());
  EXPECT_EQ(frames.frames_dropped(), 1u) << "above the default limit";
  EXPECT_FALSE(frames.in_progress());
}

TEST(FrameReassembler, ChunksStartingFrameAfterFrameEachCostTheirOwnBytesOnly) {
  // A sender that starts a new three-chunk frame with every chunk: each old one is dropped at once.
  std::vector<std::vector<std::uint8_t>> messages;
  for (std::uint32_t sequence = 1; sequence <= 200; ++sequence)
    messages.push_back(frame_messages(sequence, jpeg_bytes(20000))[0]);
  FrameReassembler frames;
  EXPECT_TRUE(push_all(frames, messages).empty());
  EXPECT_EQ(frames.frames_dropped(), 199u);
  EXPECT_TRUE(frames.in_progress());
}

}  // namespace
}  // namespace velarin::host
