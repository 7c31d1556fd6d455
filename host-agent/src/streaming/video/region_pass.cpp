/*
 * Turns the changed regions of one captured frame into a single list of packets. Each region is
 * compressed at its own quality, described by a ChunkedRegion and cut into chunks, and the chunks
 * follow one another in region order. The byte count grows along with the list. The first region
 * that fails to compress ends the call with its error.
 */
#include "streaming/video/region_pass.h"

#include "streaming/packets/packets.h"

#include <limits>
#include <vector>

namespace velarin::host {

Result<RegionPass> build_region_pass(FrameEncoder& encoder, const CapturedFrame& frame,
                                     std::span<const PassRegion> regions, std::uint32_t sequence,
                                     std::uint32_t base_sequence, std::uint8_t quality,
                                     std::uint8_t rough_quality) {
  if (regions.empty()) return make_error("No regions to send");
  // A region's index and the region count travel as 16-bit numbers: 65,535 regions still fit,
  // while 65,536 would be cast to a count of 0.
  if (regions.size() > std::numeric_limits<std::uint16_t>::max()) return make_error("Too many regions");
  auto packets = std::make_shared<std::vector<PacketBuffer>>();
  RegionPass pass;
  for (std::size_t index = 0; index < regions.size(); ++index) {
    const PixelRect& r = regions[index].rect;
    // The encoder's buffer holds one JPEG at a time: each is cut into packets before the next.
    Result<std::span<const std::uint8_t>> jpeg = encoder.compress_region(
        frame, r, regions[index].rough ? rough_quality : quality, JpegCoding::fitted);
    if (!jpeg) return jpeg.error();
    const ChunkedRegion region{sequence,
                               base_sequence,
                               frame.window_id,
                               frame.width,
                               frame.height,
                               static_cast<std::uint16_t>(index),
                               static_cast<std::uint16_t>(regions.size()),
                               r.x,
                               r.y,
                               r.width,
                               r.height,
                               *jpeg};
    const std::uint16_t chunks = chunk_count(static_cast<std::uint32_t>(jpeg->size()));
    for (std::uint16_t chunk = 0; chunk < chunks; ++chunk) {
      packets->push_back(build_region_packet(region, chunks, chunk));
      pass.bytes += packets->back().size();
    }
  }
  // Handed over only once complete, so an early return leaves the caller without a partial list.
  pass.packets = std::move(packets);
  return pass;
}

}  // namespace velarin::host
