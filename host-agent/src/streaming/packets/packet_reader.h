#pragma once
// Reading the binary messages of the "frames" data channel (layout in packet_layout.h), beside the
// builders in packets.h. Value in, value out: a message is a video chunk, an audio block, a region
// chunk, or malformed with the reason; nothing here throws, and any bytes at all may come in.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "streaming/packets/packet_layout.h"

namespace velarin::host {

struct VideoChunk {
  std::uint32_t sequence = 0;
  std::uint16_t count = 0;
  std::uint16_t index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t jpeg_size = 0;
  std::uint64_t window_id = 0;
  std::uint64_t timestamp_ms = 0;
  std::span<const std::uint8_t> payload;  // views the message
};

struct AudioPacket {
  std::uint64_t first_sample = 0;
  std::uint32_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::float32;  // of the payload's samples (audio_samples.h reads them)
  std::span<const std::uint8_t> payload;        // views the message
};

// A chunk of one changed region's JPEG: the video chunk's fields (the window's size, the region's JPEG),
// then where the region goes and which pass it belongs to.
struct RegionChunk {
  VideoChunk chunk;
  std::uint32_t base_sequence = 0;
  std::uint16_t region_index = 0;
  std::uint16_t region_count = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct MalformedPacket {
  std::string_view reason;  // a fixed text
};

using MediaPacket = std::variant<VideoChunk, AudioPacket, RegionChunk, MalformedPacket>;

// The returned spans view `message`; keep it alive while using them.
MediaPacket read_media_packet(std::span<const std::uint8_t> message);

}  // namespace velarin::host
