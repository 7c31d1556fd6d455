#pragma once
// Moves what the sound server has buffered for us into the capture's queue, in whole blocks.
//
// When the consumer is late (the machine is busy and the streaming side has not had its turn), the
// queue of 32 blocks fills within a third of a second. Offering more then would drop blocks that the
// sound server could have kept for us, and every collaborator would hear the same jump. So while the
// queue has no room the samples stay in the server's record buffer, which holds seconds, and reading
// resumes once blocks were taken. Only when more than `max_backlog` bytes wait there does the oldest
// audio go, counted, so that first_sample shows the jump and the wait stays bounded.
//
// Generic over the server's buffer so that the rule is checked against exact backlogs:
//   std::optional<Piece> peek();      // nothing on error; a piece of length 0 when empty
//   void drop();                      // consumes the piece peek returned
//   std::size_t readable() const;     // bytes waiting, the peeked piece included

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "audio/block_assembler.h"
#include "audio/capture_context.h"

namespace velarin::host {

struct Piece {
  const std::uint8_t* data = nullptr;  // null with a length: the server lost that much (a hole)
  std::size_t length = 0;
};

enum class ReadOutcome {
  drained,     // nothing left to read
  queue_full,  // samples wait in the server until the consumer makes room
  failed,      // the server's buffer could not be read
};

struct ReadPolicy {
  std::size_t max_backlog = 0;  // bytes the server may hold for us while the queue is full
  // Offers every block at once and lets a full queue drop it (the capture's first behaviour, kept
  // for benchmarks that compare against it).
  bool drop_when_full = false;
};

template <class Source>
ReadOutcome read_blocks(Source& source, BlockAssembler& assembler, const CaptureContext& context,
                        std::uint32_t sample_rate, std::uint16_t channels, const ReadPolicy& policy) {
  AudioBlockQueue& queue = *context.sender;
  for (;;) {
    const std::optional<Piece> piece = source.peek();
    if (!piece) return ReadOutcome::failed;
    if (piece->length == 0) return ReadOutcome::drained;
    if (!piece->data) {
      context.count_lost(assembler.skip_hole(piece->length));
      source.drop();
      continue;
    }
    const std::size_t block = assembler.block_bytes();
    const std::size_t completes = block == 0 ? 0 : (assembler.pending_bytes() + piece->length) / block;
    const std::size_t size = queue.size();
    const bool room = size + completes <= queue.capacity() || queue.ended();
    if (!room && !policy.drop_when_full) {
      if (source.readable() <= policy.max_backlog) return ReadOutcome::queue_full;
      context.count_lost(assembler.skip_hole(piece->length));  // the oldest goes, counted
      source.drop();
      continue;
    }
    assembler.push(std::span(piece->data, piece->length), [&](AudioBytes block, std::uint32_t frames) {
      context.deliver(std::move(block), frames, sample_rate, channels);
    });
    source.drop();
  }
}

}  // namespace velarin::host
