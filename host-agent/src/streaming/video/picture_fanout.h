#pragma once
// Who holds the latest picture of which window. A window nothing is drawn in sends nothing, so a
// collaborator that missed its last frame (its channel backed up, a refused chunk, a channel that
// opened since) would be left with an old picture or none: it is given the latest one again, as a
// frame of its own, as soon as it can take it. Generic over the connection so the rules can be
// checked against exact backlogs.

#include "network/packet_batch.h"
#include "streaming/packets/packets.h"
#include "streaming/video/frame_delivery.h"
#include "velarin/shared/ids.h"

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velarin::host {

template <class Connection>
struct Recipient {
  ClientId client;
  Connection* connection;
};

class PictureFanout {
 public:
  // A new picture of `window`, cut into `packets`: sent to every recipient, kept for those that miss
  // it. `count` hears of every delivery; returns how many recipients got the picture.
  template <class Connection, class Count>
  std::size_t send_new(std::uint64_t window, PacketBatch packets,
                       std::span<const Recipient<Connection>> recipients, std::uint64_t max_buffered,
                       Count&& count) {
    Picture& picture = pictures_[window];
    picture.packets = std::move(packets);
    picture.holders.clear();
    return deliver(picture, picture.packets, recipients, max_buffered, count);
  }

  // Recipients that lack the window's latest picture get it again as frame `next_sequence`, which is
  // used up when anything is sent (a collaborator may hold the start of an attempt: each attempt has a
  // number of its own); returns how many got it.
  template <class Connection, class Count>
  std::size_t catch_up(std::uint64_t window, std::uint32_t& next_sequence,
                       std::span<const Recipient<Connection>> recipients, std::uint64_t max_buffered,
                       Count&& count) {
    auto found = pictures_.find(window);
    if (found == pictures_.end() || !found->second.packets) return 0;
    Picture& picture = found->second;
    // Only those with room now: one still backed up would skip the copy made for it.
    std::vector<Recipient<Connection>> lacking;
    for (const auto& recipient : recipients) {
      if (!picture.holders.contains(recipient.client) &&
          recipient.connection->buffered_amount() <= max_buffered)
        lacking.push_back(recipient);
    }
    if (lacking.empty()) return 0;
    const std::uint32_t sequence = next_sequence++;
    auto again = std::make_shared<std::vector<PacketBuffer>>();
    again->reserve(picture.packets->size());
    for (const PacketBuffer& chunk : *picture.packets)
      again->push_back(restamp_chunk_packet(chunk, sequence));
    return deliver(picture, PacketBatch(std::move(again)), std::span<const Recipient<Connection>>(lacking),
                   max_buffered, count);
  }

  // Whether one of the recipients lacks the window's latest picture (also when there is none yet).
  template <class Connection>
  bool anyone_lacks(std::uint64_t window, std::span<const Recipient<Connection>> recipients) const {
    auto found = pictures_.find(window);
    for (const auto& recipient : recipients) {
      if (found == pictures_.end() || !found->second.holders.contains(recipient.client)) return true;
    }
    return false;
  }

  bool has_picture(std::uint64_t window) const {
    auto found = pictures_.find(window);
    return found != pictures_.end() && found->second.packets;
  }

  // The kept picture's packets in bytes; 0 without one.
  std::uint64_t picture_bytes(std::uint64_t window) const {
    auto found = pictures_.find(window);
    if (found == pictures_.end() || !found->second.packets) return 0;
    std::uint64_t bytes = 0;
    for (const PacketBuffer& chunk : *found->second.packets) bytes += chunk.size();
    return bytes;
  }

  // A newer picture of the window came while nobody could take it: the kept one is nobody's latest.
  void outdate(std::uint64_t window) { pictures_.erase(window); }

  // Lets go of collaborators that left.
  template <class IsPresent>
  void forget_collaborators_unless(IsPresent&& is_present) {
    for (auto& [window, picture] : pictures_) {
      std::erase_if(picture.holders, [&](const ClientId& client) { return !is_present(client); });
    }
  }

 private:
  struct Picture {
    PacketBatch packets;
    std::unordered_set<ClientId> holders;
  };

  template <class Connection, class Count>
  static std::size_t deliver(Picture& picture, const PacketBatch& packets,
                             std::span<const Recipient<Connection>> recipients, std::uint64_t max_buffered,
                             Count& count) {
    std::size_t delivered = 0;
    for (const auto& recipient : recipients) {
      const FrameDelivery delivery =
          deliver_frame(*recipient.connection, recipient.client, packets, max_buffered);
      count(delivery);
      if (delivery != FrameDelivery::sent) continue;
      picture.holders.insert(recipient.client);
      ++delivered;
    }
    return delivered;
  }

  std::unordered_map<std::uint64_t, Picture> pictures_;
};

}  // namespace velarin::host
