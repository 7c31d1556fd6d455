/*
 * Compresses one frame and reports the outcome to the guard exactly once, so each call either
 * extends the failure streak or ends it. Packets are built only after a success. The guard's
 * back-off is not consulted here; the frame distributor checks it before calling.
 */
#include "streaming/video/encode_step.h"

#include "streaming/packets/packets.h"

#include <memory>
#include <vector>

namespace velarin::host {

std::optional<EncodedFrame> encode_frame(
    FrameEncoder& encoder, EncoderGuard& guard, const CapturedFrame& frame, std::uint8_t base_quality,
    std::uint8_t min_quality, JpegCoding coding, std::uint32_t sequence,
    const std::function<std::chrono::steady_clock::time_point()>& clock) {
  // Read before the outcome is reported, since that can change the reduction; the result carries
  // this value.
  const std::uint8_t quality = guard.quality_for(base_quality, min_quality);
  Result<std::span<const std::uint8_t>> jpeg = encoder.compress_frame(frame, quality, coding);
  if (!jpeg) {
    guard.on_failure(jpeg.message(), clock());
    return std::nullopt;
  }
  guard.on_success();

  const auto jpeg_size = static_cast<std::uint32_t>(jpeg->size());
  const std::uint16_t chunks = chunk_count(jpeg_size);
  const ChunkedFrame chunked{sequence, frame.width, frame.height, frame.window_id, *jpeg};
  auto packets = std::make_shared<std::vector<PacketBuffer>>();
  packets->reserve(chunks);
  for (std::uint16_t index = 0; index < chunks; ++index)
    packets->push_back(build_chunk_packet(chunked, chunks, index));
  // Widened first, so the sum is done in 64 bits.
  const std::uint64_t wire_bytes = std::uint64_t{jpeg_size} + std::uint64_t{chunks} * kChunkPacketOverhead;
  return EncodedFrame{PacketBatch(std::move(packets)), jpeg_size, chunks, wire_bytes, quality};
}

}  // namespace velarin::host
