#pragma once
// The encode step of the frame distributor: one captured frame through the JPEG encoder, at the
// quality asked for less what the encoder's failures took off, cut once into the chunk packets that
// every collaborator is then sent. Runs on the distributor's thread; allocates only the packets.

#include "network/packet_batch.h"
#include "streaming/video/captured_frame.h"
#include "streaming/video/encoder_health.h"
#include "streaming/video/frame_encoder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace velarin::host {

struct EncodedFrame {
  PacketBatch packets;
  std::uint32_t jpeg_size = 0;
  std::uint16_t chunks = 0;
  std::uint64_t wire_bytes = 0;  // the JPEG and every chunk's header
  std::uint8_t quality = 0;      // it was encoded at
};

// Empty when the encoder failed; `guard` has then counted the failure at clock()'s instant.
// `sequence` is the frame's number in its packets.
std::optional<EncodedFrame> encode_frame(FrameEncoder& encoder, EncoderGuard& guard,
                                         const CapturedFrame& frame, std::uint8_t base_quality,
                                         std::uint8_t min_quality, JpegCoding coding, std::uint32_t sequence,
                                         const std::function<std::chrono::steady_clock::time_point()>& clock);

}  // namespace velarin::host
