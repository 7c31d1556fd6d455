// The capture's rules that need no sound server: re-cutting pieces into blocks, counting and
// dropping on a full queue, reading only what the queue has room for, and the queue's end-of-stream.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <deque>
#include <numeric>
#include <vector>

#include "audio/block_assembler.h"
#include "audio/block_reader.h"
#include "audio/capture_context.h"
#include "support/tone.h"

namespace velarin::host {
namespace {

using namespace std::chrono_literals;

// One way of splitting a byte stream into pieces, with the number of whole blocks it must give and
// the bytes that must remain in the assembler afterwards.
struct CutCase {
  const char* name;
  std::vector<std::size_t> pieces;  // bytes per piece, as the server hands them over
  std::size_t blocks;
  std::size_t pending;
};

// Sizes assume 480 frames of 8 bytes, 3840 bytes a block. For example 3000 + 3000 = 6000 bytes
// make one block and leave 2160, and 3840 * 3 + 8 = 11528 bytes make three and leave 8.
const CutCase kCuts[] = {
    {"one exact block", {3840}, 1, 0},
    {"small pieces join up", {192, 192, 3456}, 1, 0},
    {"a piece spans two blocks", {3000, 3000}, 1, 2160},
    {"a large piece yields several", {3840 * 3 + 8}, 3, 8},
    {"nothing whole yet", {8, 8}, 0, 16},
};

TEST(BlockAssembler, ReCutsPiecesIntoWholeBlocksInOrder) {
  for (const auto& c : kCuts) {
    SCOPED_TRACE(c.name);
    BlockAssembler assembler(480, 8);
    const std::size_t total = std::accumulate(c.pieces.begin(), c.pieces.end(), std::size_t{0});
    std::vector<std::uint8_t> stream(total);
    // Neighbouring bytes differ and the pattern repeats only every 256 bytes, so a block whose
    // bytes are shifted by less than that fails the comparison below.
    for (std::size_t i = 0; i < total; ++i) stream[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<AudioBytes> blocks;
    std::size_t at = 0;
    for (std::size_t piece : c.pieces) {
      // The callback runs once for each block the piece completes: not at all for a short piece,
      // three times for the large one.
      assembler.push(std::span(stream).subspan(at, piece), [&](AudioBytes block, std::uint32_t frames) {
        EXPECT_EQ(frames, 480u);
        blocks.push_back(std::move(block));
      });
      at += piece;
    }
    ASSERT_EQ(blocks.size(), c.blocks);
    EXPECT_EQ(assembler.pending_bytes(), c.pending);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      ASSERT_EQ(blocks[b].size(), 3840u);
      EXPECT_TRUE(std::equal(blocks[b].span().begin(), blocks[b].span().end(), stream.begin() + b * 3840));
      if (b > 0) {
        // Consumers may keep a block while later ones are assembled, so the assembler must not
        // hand out one buffer twice.
        EXPECT_NE(blocks[b].data(), blocks[b - 1].data()) << "each block owns its bytes";
      }
    }
  }
}

TEST(BlockAssembler, HoleDropsThePartialBlockAndCountsItsFrames) {
  BlockAssembler assembler(480, 8);
  std::vector<std::uint8_t> piece(800, 1);
  int emitted = 0;
  assembler.push(piece, [&](AudioBytes, std::uint32_t) { ++emitted; });
  // The hole makes the started block useless, so its 800 bytes (100 frames) are lost together with
  // the 160 missing ones (20 frames). The result is 120 frames, the amount the counter has to move
  // on by.
  EXPECT_EQ(assembler.skip_hole(160), (800u + 160u) / 8);
  EXPECT_EQ(assembler.pending_bytes(), 0u);
  std::vector<std::uint8_t> block(3840, 2);
  AudioBytes out;
  // Exactly one block's worth of twos. Had any of the earlier ones remained, the emitted block
  // would begin with a 1.
  assembler.push(block, [&](AudioBytes b, std::uint32_t) { out = std::move(b), ++emitted; });
  ASSERT_EQ(emitted, 1);
  EXPECT_EQ(out.span()[0], 2) << "the block after a hole starts cleanly";
}

// A zero-filled buffer for tests in which only the size matters.
AudioBytes bytes(std::size_t n) {
  return AudioBytes(std::make_shared<std::uint8_t[]>(n), n);
}

TEST(CaptureContext, FullQueueDropsButCountsAndNothingFlowsWhileNotRunning) {
  auto context = CaptureContext::create(32);
  EXPECT_FALSE(context.deliver(bytes(3840), 480, 48000, 2)) << "before the server confirmed";
  EXPECT_EQ(context.samples_delivered->load(), 0u);
  // Lost frames follow the same rule as delivered ones: while the running flag is off they do not
  // move the counter.
  context.count_lost(480);
  EXPECT_EQ(context.samples_delivered->load(), 0u);

  context.running->store(true);
  // The first 32 fit and return true. The other 8 find the queue full and return false.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(context.deliver(bytes(3840), 480, 48000, 2), i < 32) << i;
  EXPECT_FALSE(context.deliver(AudioBytes{}, 480, 48000, 2)) << "an empty block is no block";
  EXPECT_EQ(context.samples_delivered->load(), 40u * 480) << "dropped blocks still count";
  EXPECT_EQ(context.sender->size(), 32u);

  // What was kept is the oldest 32 blocks, in order: a full queue refuses the new block and does
  // not push out an old one.
  for (std::uint64_t i = 0; i < 32; ++i) {
    auto next = testing::next_frame(*context.sender, 1s);
    ASSERT_FALSE(next.error);
    EXPECT_EQ(next.frame.first_sample, i * 480);
  }
  // The last queued block began at 31 * 480 = 14880. The eight dropped ones were counted, so this
  // one begins at 40 * 480 = 19200.
  context.deliver(bytes(3840), 480, 48000, 2);
  auto after_gap = testing::next_frame(*context.sender, 1s);
  EXPECT_EQ(after_gap.frame.first_sample, 40u * 480) << "the gap shows in first_sample";

  context.running->store(false);
  EXPECT_FALSE(context.deliver(bytes(3840), 480, 48000, 2)) << "after stop";
}

// The sound server's record buffer: whole blocks in 10 ms pieces, each byte telling its block.
class FakeServerBuffer {
 public:
  // The fill value is the block's index, so a test can tell from the first byte which block it
  // received.
  explicit FakeServerBuffer(std::size_t blocks) {
    for (std::size_t b = 0; b < blocks; ++b) pieces_.emplace_back(3840, static_cast<std::uint8_t>(b));
  }
  // The piece points into the front entry and is valid only until drop(). An empty buffer gives an
  // empty Piece, and this fake never returns nullopt.
  std::optional<Piece> peek() {
    if (pieces_.empty()) return Piece{};
    return Piece{pieces_.front().data(), pieces_.front().size()};
  }
  void drop() { pieces_.pop_front(); }
  std::size_t readable() const { return pieces_.size() * 3840; }

 private:
  std::deque<std::vector<std::uint8_t>> pieces_;
};

struct LateConsumerCase {
  const char* name;
  ReadPolicy policy;
  std::vector<std::uint64_t> heard;  // blocks the consumer gets, by their place in what the server had
};

// In each case the queue takes blocks 0 to 3 and six are left. With room for 100 blocks of backlog
// all six are heard later. With room for 2, blocks 4 to 7 go and 8 and 9 remain. With
// drop_when_full all six are gone before the consumer reads again.
const LateConsumerCase kLateConsumer[] = {
    {"the server holds what the queue cannot take",
     {.max_backlog = 100 * 3840},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"beyond the backlog limit the oldest go, counted", {.max_backlog = 2 * 3840}, {0, 1, 2, 3, 8, 9}},
    {"dropping when full loses what arrived meanwhile",
     {.max_backlog = 100 * 3840, .drop_when_full = true},
     {0, 1, 2, 3}},
};

TEST(BlockReader, ConsumerLateByMoreThanTheQueueHoldsHearsWhatThePolicyKeeps) {
  for (const auto& c : kLateConsumer) {
    SCOPED_TRACE(c.name);
    auto context = CaptureContext::create(4);
    context.running->store(true);
    BlockAssembler assembler(480, 8);
    FakeServerBuffer server(10);  // the consumer is late by 10 blocks, the queue holds 4

    std::vector<AudioBlock> heard;
    // Any value other than drained would do; it only lets the loop start.
    ReadOutcome outcome = ReadOutcome::queue_full;
    // Each round is one read followed by a consumer that empties the queue, so ten blocks through
    // four places need at least three rounds (4 + 4 + 2). The limit of 10 makes a reader that
    // never drains fail the test and not hang it.
    for (int round = 0; round < 10 && outcome != ReadOutcome::drained; ++round) {
      outcome = read_blocks(server, assembler, context, 48000, 2, c.policy);
      EXPECT_LE(context.sender->size(), 4u);
      while (context.sender->size() > 0) heard.push_back(testing::next_frame(*context.sender, 1s).frame);
    }
    EXPECT_EQ(outcome, ReadOutcome::drained);
    ASSERT_EQ(heard.size(), c.heard.size());
    for (std::size_t i = 0; i < heard.size(); ++i) {
      EXPECT_EQ(heard[i].first_sample, c.heard[i] * 480) << "first_sample tells where the block was";
      EXPECT_EQ(heard[i].data.span()[0], c.heard[i]) << "and the block carries those samples";
    }
    // 4800 also in the cases where only six or four blocks were heard, which keeps first_sample
    // tied to the server's timeline.
    EXPECT_EQ(context.samples_delivered->load(), 10u * 480) << "every sample is counted, heard or not";
  }
}

TEST(AudioBlockQueue, EndsAfterQueuedBlocksAndCanReopen) {
  AudioBlockQueue queue(4);
  // The second field is first_sample, used here as a label: 7 is queued before the end, 8 is
  // refused after it, 9 is accepted once the queue is open again.
  ASSERT_TRUE(queue.try_offer(AudioBlock{bytes(8), 7, 1, 48000, 2}));
  queue.end();
  EXPECT_FALSE(queue.try_offer(AudioBlock{bytes(8), 8, 1, 48000, 2}));
  EXPECT_EQ(testing::next_frame(queue, 1s).frame.first_sample, 7u);
  EXPECT_EQ(testing::next_frame(queue, 1s).error, boost::asio::error::eof);
  queue.reopen();
  EXPECT_TRUE(queue.try_offer(AudioBlock{bytes(8), 9, 1, 48000, 2}));
  EXPECT_EQ(testing::next_frame(queue, 1s).frame.first_sample, 9u);
}

TEST(AudioBlockQueue, WaitingConsumerIsWokenByOfferEndOrCancellation) {
  AudioBlockQueue queue(4);
  // No producer exists yet, so only next_frame's own timeout can end this wait. The reads below
  // also show that a cancelled wait leaves the queue usable.
  EXPECT_EQ(testing::next_frame(queue, 20ms).error, boost::asio::error::operation_aborted);
  std::thread producer([&] {
    // The pauses give the consumer time to be waiting already when the offer, and later the end,
    // arrives.
    std::this_thread::sleep_for(50ms);
    queue.try_offer(AudioBlock{bytes(8), 3, 1, 48000, 2});
    std::this_thread::sleep_for(50ms);
    queue.end();
  });
  auto first = testing::next_frame(queue, 5s);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.frame.first_sample, 3u);
  EXPECT_EQ(testing::next_frame(queue, 5s).error, boost::asio::error::eof);
  producer.join();
}

}  // namespace
}  // namespace velarin::host
