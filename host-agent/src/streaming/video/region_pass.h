#pragma once
// One pass of a window's changed regions, for the collaborators that take regions: each region encoded
// once, from the captured pixels where it lies, at `quality` or, named rough, at `rough_quality`, with
// Huffman tables fitted to it (only collaborators taking regions get them), and cut into region chunk packets, in region
// order, all under the pass's sequence and base. The packets are shared by every collaborator that gets the
// pass, as a frame's are.

#include "capture/changed_regions.h"
#include "network/packet_batch.h"
#include "streaming/video/captured_frame.h"
#include "streaming/video/frame_encoder.h"
#include "streaming/video/region_heat.h"
#include "velarin/shared/result.h"

#include <cstdint>
#include <span>

namespace velarin::host {

struct RegionPass {
  PacketBatch packets;
  std::uint64_t bytes = 0;  // of all its packets
};

// Fails with the encoder's text when a region does not encode (nothing of the pass is kept), and with
// "No regions to send" for none.
Result<RegionPass> build_region_pass(FrameEncoder& encoder, const CapturedFrame& frame,
                                     std::span<const PassRegion> regions, std::uint32_t sequence,
                                     std::uint32_t base_sequence, std::uint8_t quality,
                                     std::uint8_t rough_quality);

}  // namespace velarin::host
