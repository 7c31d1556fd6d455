#pragma once
// Puts passes of changed regions back together from region chunks. The channel is ordered and the host
// sends a pass's regions in index order, each region's chunks in index order, and never resends: one
// pass is in progress at a time, and anything out of that order loses it (counted once). No pass above
// the size limit is collected.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "collaborator/region_pass.h"
#include "streaming/packets/packet_reader.h"

namespace velarin::collaborator {

class RegionAssembler {
 public:
  static constexpr std::size_t kMaxPassBytes = 64u << 20;

  // Returns the pass this chunk completes, if any.
  std::optional<RegionPass> push(const host::RegionChunk& chunk);

  std::uint64_t passes_complete() const { return complete_; }
  std::uint64_t passes_dropped() const { return dropped_; }

 private:
  void drop();
  bool continues(const host::RegionChunk& chunk) const;

  std::optional<RegionPass> pass_;  // in progress
  host::RegionChunk last_{};        // the last chunk taken into it (payload not kept)
  std::size_t bytes_ = 0;
  std::optional<std::pair<std::uint32_t, std::uint64_t>>
      discarding_;  // the pass lost, by sequence and window
  std::uint64_t complete_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace velarin::collaborator
