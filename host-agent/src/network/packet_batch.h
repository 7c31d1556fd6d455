#pragma once
// A batch of packets (one frame's chunks) handed to one channel in one go. The real channel runs the
// rule on the stack's own thread, so a frame costs one cross-thread hop per collaborator instead of
// one per chunk. Generic over the channel so the rule can be checked against exact backlogs.

#include "network/packet_buffer.h"
#include "velarin/shared/result.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velarin::host {

// Shared so that a send still running on the stack's thread never outlives the packets it reads.
using PacketBatch = std::shared_ptr<const std::vector<PacketBuffer>>;

struct BatchResult {
  enum class Outcome { sent, backlogged, refused };
  Outcome outcome = Outcome::sent;
  std::uint64_t backlog = 0;  // unsent bytes the channel held before the batch
  std::string refusal;        // the channel's reason, for `refused`
};

// A channel holding more than `max_buffered` unsent bytes takes none of the batch. The first refused
// packet ends the batch: the rest of a frame is useless once one chunk is missing.
template <class Channel>
BatchResult send_packets(Channel& channel, std::span<const PacketBuffer> packets,
                         std::uint64_t max_buffered) {
  BatchResult result;
  result.backlog = channel.buffered_amount();
  if (result.backlog > max_buffered) {
    result.outcome = BatchResult::Outcome::backlogged;
    return result;
  }
  for (const PacketBuffer& packet : packets) {
    if (Status sent = channel.send(packet); !sent) {
      result.outcome = BatchResult::Outcome::refused;
      result.refusal = sent.message();
      return result;
    }
  }
  return result;
}

}  // namespace velarin::host
