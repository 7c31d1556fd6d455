#pragma once
// Audio for one collaborator whose channel may be backed up. Handing every block to the channel would
// let a slow link collect seconds of sound there and hear the session ever later; instead a block
// waits here while the channel holds more than about 120 ms of audio's worth of bytes, at most about
// 130 ms of blocks wait, and the oldest go first when more arrive. Other collaborators are not
// touched: each has its own backlog, and the packets are shared buffers. For a collaborator whose video
// in flight is bounded by its acknowledgements, those video bytes are room too: sound is outside the
// video's bound, so it never waits for video the collaborator is still taking in. Generic over the
// connection so the rule can be checked against exact backlogs.

#include "network/packet_buffer.h"
#include "streaming/streaming_log.h"
#include "velarin/shared/ids.h"

#include <cstddef>
#include <cstdint>
#include <deque>

namespace velarin::host {

class AudioBacklog {
 public:
  static constexpr std::size_t kChannelBlocks = 12;  // what the channel may hold, in packets' bytes
  static constexpr std::size_t kWaitingBlocks = 13;  // what may wait here

  // Queues the packet, drops the oldest beyond the limit, and hands to the channel what it can take
  // now, oldest first. Packets are never retried. `video_in_flight`: bytes of video the channel holds
  // that the collaborator's acknowledgements bound (0 for one that does not acknowledge).
  template <class Connection>
  void deliver(Connection& connection, const ClientId& client, const PacketBuffer& packet,
               std::uint64_t video_in_flight = 0) {
    waiting_.push_back(packet);
    while (waiting_.size() > kWaitingBlocks) {
      waiting_.pop_front();
      ++dropped_;
      ++dropped_since_report_;
    }
    const std::uint64_t room = std::uint64_t{kChannelBlocks} * packet.size() + video_in_flight;
    while (!waiting_.empty() && connection.buffered_amount() <= room) {
      if (auto sent = connection.send_data(waiting_.front()); !sent)
        streaming_log.debug("Failed to send audio to {}: {}", client, sent.message());
      waiting_.pop_front();
    }
    if (waiting_.empty() && dropped_since_report_ > 0) {
      streaming_log.debug("Dropped {} audio blocks for {} while its channel was backed up",
                          dropped_since_report_, client);
      dropped_since_report_ = 0;
    }
  }

  std::size_t waiting() const { return waiting_.size(); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::deque<PacketBuffer> waiting_;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_since_report_ = 0;
};

}  // namespace velarin::host
