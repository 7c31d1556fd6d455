#pragma once
// Sending one frame's chunk packets to one collaborator. Generic over the connection so the
// back-pressure rule can be checked against exact backlogs.

#include "network/packet_batch.h"
#include "streaming/streaming_log.h"
#include "streaming/video/adaptive_quality.h"
#include "velarin/shared/ids.h"

#include <cstdint>

namespace velarin::host {

enum class FrameDelivery { sent, skipped_backlog, send_failed };

// A collaborator that cannot keep up would otherwise have seconds of video queued in its channel
// and watch an ever later picture: while its backlog exceeds `max_buffered` it misses frames.
// The first refused chunk ends the frame for this peer (the receiver drops the partial frame).
template <class Connection>
FrameDelivery deliver_frame(Connection& connection, const ClientId& client, const PacketBatch& packets,
                            std::uint64_t max_buffered) {
  Result<BatchResult> sent = connection.send_batch(packets, max_buffered);
  if (!sent) {
    streaming_log.debug("Failed to send chunk to {}: {}", client, sent.message());
    return FrameDelivery::send_failed;
  }
  switch (sent->outcome) {
    case BatchResult::Outcome::sent:
      return FrameDelivery::sent;
    case BatchResult::Outcome::backlogged:
      streaming_log.debug("Skipping frame for {}: {} bytes still buffered", client, sent->backlog);
      return FrameDelivery::skipped_backlog;
    case BatchResult::Outcome::refused:
      break;
  }
  streaming_log.debug("Failed to send chunk to {}: {}", client, sent->refusal);
  return FrameDelivery::send_failed;
}

// What the quality controller learns from one delivery. A refused chunk is a failed delivery; a frame
// skipped because the peer's channel is still backed up was never tried, and counting it as a failure
// would push everyone's quality down for one slow link.
inline void count_delivery(AdaptiveQualityState& quality, FrameDelivery delivery) {
  if (delivery == FrameDelivery::skipped_backlog) return;
  quality.record_delivery(delivery == FrameDelivery::sent);
}

}  // namespace velarin::host
