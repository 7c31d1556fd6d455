/*
 * Feeds hand-built media messages to a MediaReceiver one at a time and checks what comes out:
 * whole frames as the return value of on_message, region passes through take_pass, and audio
 * through the counters alone. The helpers rebuild the same picture on every call, so a case can
 * name a chunk by sequence and index and then leave it out, repeat it or mix it with others. Every
 * case gets its own receiver, because half-built pictures and counters carry over from one message
 * to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "collaborator/media_receiver.h"
#include "testing/packet_fixtures.h"

namespace velarin::collaborator {
namespace {
using namespace velarin::host::testing;
using Message = std::vector<std::uint8_t>;

// Frame N is a JPEG of one chunk (N % 3 == 0), three chunks (N % 3 == 1) or two (N % 3 == 2).
std::uint32_t size_of(std::uint32_t sequence) {
  // Counted in 8192-byte chunks, the step region() cuts by, 5000 fits in one, 20000 needs three
  // (8192 + 8192 + 3616) and 9000 needs two (8192 + 808).
  const std::uint32_t sizes[] = {5000, 20000, 9000};
  return sizes[sequence % 3];
}
// Builds every message of the frame and picks one. The index is not checked, so it must stay below
// the frame's chunk count: chunk(3, 1) would read past the end, since frame 3 has a single chunk.
Message chunk(std::uint32_t sequence, std::size_t index) {
  return frame_messages(sequence, jpeg_bytes(size_of(sequence), static_cast<std::uint8_t>(sequence)))[index];
}
// Numbering is continuous when `first` grows by 480 from one block to the next; any other step
// counts as a discontinuity.
Message audio(std::uint64_t first) {
  return audio_message(first, 480, 48000, 2, 3840, 3840);
}
Message garbage() {
  return {1, 2, 3};
}

// `messages` go in from first to last, `completed` lists the sequences in the order they must come
// out, and the two counts are the counters' values after the last message.
struct Case {
  const char* name;
  std::vector<Message> messages;
  std::vector<std::uint32_t> completed;
  std::uint64_t dropped;
  std::uint64_t malformed = 0;
};

// A frame is dropped at most once, and only when a message shows it is lost. In the last case
// chunk 1 of frame 1 arrives without chunk 0 (one drop), frame 4 starts and is cut off by frame 7
// (two drops), and frame 7 completes. A frame still waiting when the messages end counts as
// neither complete nor dropped.
std::vector<Case> cases() {
  return {
      {"chunks in order complete the frame", {chunk(1, 0), chunk(1, 1), chunk(1, 2)}, {1}, 0},
      {"one-chunk frames complete one by one", {chunk(3, 0), chunk(6, 0), chunk(9, 0)}, {3, 6, 9}, 0},
      {"audio between chunks of one frame",
       {chunk(1, 0), audio(0), chunk(1, 1), audio(480), chunk(1, 2)},
       {1},
       0},
      {"new sequence mid-frame drops the old frame",
       {chunk(1, 0), chunk(1, 1), chunk(4, 0), chunk(4, 1), chunk(4, 2)},
       {4},
       1},
      {"missing middle chunk drops the frame once", {chunk(1, 0), chunk(1, 2), chunk(3, 0)}, {3}, 1},
      {"frame first seen mid-way is dropped once", {chunk(1, 1), chunk(1, 2), chunk(3, 0)}, {3}, 1},
      {"repeated chunk drops the frame", {chunk(1, 0), chunk(1, 0), chunk(1, 1), chunk(1, 2)}, {}, 1},
      {"incomplete frame at the end is not yet dropped", {chunk(3, 0), chunk(1, 0)}, {3}, 0},
      {"malformed message between chunks is skipped",
       {chunk(1, 0), garbage(), chunk(1, 1), chunk(1, 2)},
       {1},
       0,
       1},
      {"two broken frames in a row count twice",
       {chunk(1, 1), chunk(4, 0), chunk(7, 0), chunk(7, 1), chunk(7, 2)},
       {7},
       2},
  };
}

TEST(FrameReassembly, FollowsTheReceivingRules) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    MediaReceiver receiver;
    std::vector<std::uint32_t> completed;
    for (const auto& m : c.messages) {
      // The frame comes back from the very message that completes it, so `completed` also records
      // the order.
      if (auto frame = receiver.on_message(m)) {
        completed.push_back(frame->sequence);
        // The whole JPEG is compared, so chunks joined in the wrong order or taken from another
        // frame would show here even if the counters were right.
        EXPECT_EQ(frame->jpeg,
                  jpeg_bytes(size_of(frame->sequence), static_cast<std::uint8_t>(frame->sequence)));
        EXPECT_EQ(frame->width, 640u);
        EXPECT_EQ(frame->height, 480u);
        EXPECT_EQ(frame->window_id, 42u);
      }
    }
    EXPECT_EQ(completed, c.completed);
    EXPECT_EQ(receiver.counters().frames_complete, c.completed.size());
    EXPECT_EQ(receiver.counters().frames_dropped, c.dropped);
    EXPECT_EQ(receiver.counters().malformed, c.malformed);
  }
}

// Both sets carry frame 9 with the same 9000 bytes in two chunks; the window, 42 against 43, is
// the one difference. Matching by sequence and chunk index alone would wrongly complete the frame
// from the two halves.
TEST(FrameReassembly, HeaderChangingWithinAFrameDropsIt) {
  auto jpeg = jpeg_bytes(9000);
  auto first = frame_messages(9, jpeg, 42);
  auto other_window = frame_messages(9, jpeg, 43);
  MediaReceiver receiver;
  EXPECT_FALSE(receiver.on_message(first[0]));
  EXPECT_FALSE(receiver.on_message(other_window[1]));
  EXPECT_EQ(receiver.counters().frames_dropped, 1u);
  EXPECT_EQ(receiver.counters().frames_complete, 0u);
}

// Chunk `c` of region `r` (of `regions`) of pass `sequence`: each region's JPEG takes two chunks.
Message region(std::uint32_t sequence, std::uint16_t r, std::uint16_t regions, std::uint16_t c) {
  // Region r is 8292 + r bytes long, so chunk 0 carries 8192 bytes and chunk 1 the other 100 + r.
  // `c` must be 0 or 1, as a larger value would start beyond the end of the JPEG.
  const std::uint32_t size = 8192 + 100 + r;
  const auto jpeg = jpeg_bytes(size, static_cast<std::uint8_t>(r));
  const std::size_t begin = c * std::size_t{8192};
  const std::vector<std::uint8_t> payload(jpeg.begin() + begin,
                                          jpeg.begin() + std::min<std::size_t>(begin + 8192, size));
  return region_message({sequence, 2, c, 640, 480, size, 42, 0},
                        {sequence - 1, r, regions, 64u * r, 0, 64, 64}, payload);
}

TEST(RegionPasses, ComeTogetherWholeOrNotAtAll) {
  struct PassCase {
    const char* name;
    std::vector<Message> messages;
    std::vector<std::uint32_t> completed;
    std::uint64_t dropped;
  };
  // In the second case region 1 begins while region 0 still lacks its second chunk. That costs the
  // whole pass 5, although region 1 then arrives in full, and the rest of its chunks add no
  // further drop. Pass 6 has one region and completes with its second chunk.
  const PassCase kCases[] = {
      {"two regions of two chunks, audio between",
       {region(5, 0, 2, 0), audio(0), region(5, 0, 2, 1), region(5, 1, 2, 0), region(5, 1, 2, 1)},
       {5},
       0},
      {"a region's chunk missing loses the pass; the next one comes",
       {region(5, 0, 2, 0), region(5, 1, 2, 0), region(5, 1, 2, 1), region(6, 0, 1, 0), region(6, 0, 1, 1)},
       {6},
       1},
      {"a pass first seen mid-way is lost once",
       {region(5, 1, 2, 0), region(5, 1, 2, 1), region(6, 0, 1, 0), region(6, 0, 1, 1)},
       {6},
       1},
      {"a new pass before the last region ends the old one",
       {region(5, 0, 2, 0), region(5, 0, 2, 1), region(6, 0, 1, 0), region(6, 0, 1, 1)},
       {6},
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MediaReceiver receiver;
    std::vector<std::uint32_t> completed;
    for (const auto& m : c.messages) {
      // Passes are not returned by on_message, which must stay empty here even for the message
      // that finishes one, so take_pass is asked after every message.
      EXPECT_FALSE(receiver.on_message(m));
      if (auto pass = receiver.take_pass()) {
        completed.push_back(pass->sequence);
        EXPECT_EQ(pass->base_sequence, pass->sequence - 1);
        EXPECT_EQ(pass->window_id, 42u);
        // The index in `regions` must be the region's number within the pass: region 1 has x = 64
        // and a JPEG of 8293 bytes.
        for (std::uint16_t r = 0; r < pass->regions.size(); ++r) {
          EXPECT_EQ(pass->regions[r].x, 64u * r);
          EXPECT_EQ(pass->regions[r].jpeg, jpeg_bytes(8192 + 100 + r, static_cast<std::uint8_t>(r)));
        }
      }
    }
    EXPECT_EQ(completed, c.completed);
    EXPECT_EQ(receiver.counters().passes_dropped, c.dropped);
    // Chunks of a lost pass are still well-formed messages and must not be counted as malformed.
    EXPECT_EQ(receiver.counters().malformed, 0u);
  }
}

TEST(AudioBlocks, CountsBlocksAndNumberingGaps) {
  MediaReceiver receiver;
  // After 960 the next block should start at 1440, so 1920 is the first gap and the jump back to 0
  // the second. The closing 480 follows on from 0, and the very first block has nothing to be
  // compared with.
  for (auto first : {0, 480, 960, 1920 /* a block lost */, 0 /* capture restarted */, 480}) {
    (void)receiver.on_message(audio(static_cast<std::uint64_t>(first)));
  }
  const auto& c = receiver.counters();
  EXPECT_EQ(c.audio_blocks, 6u);
  EXPECT_EQ(c.audio_bytes, 6u * 3840u);
  EXPECT_EQ(c.audio_discontinuities, 2u);
  EXPECT_EQ(c.last_first_sample, 480u);
  EXPECT_EQ(c.last_sample_rate, 48000u);
  EXPECT_EQ(c.last_channels, 2u);
}

}  // namespace
}  // namespace velarin::collaborator
