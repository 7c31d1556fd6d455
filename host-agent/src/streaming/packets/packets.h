#pragma once
// Building the binary packets of the "frames" channel (layout in packet_layout.h; reading them is
// packet_reader.h). The header builders are the only code that writes these layouts.

#include "network/packet_buffer.h"
#include "streaming/packets/packet_layout.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velarin::host {

using ChunkHeader = std::array<std::uint8_t, kChunkHeaderSize>;
using AudioHeader = std::array<std::uint8_t, kAudioHeaderSize>;

// Milliseconds since 1970-01-01 UTC; 0 for an instant before that.
std::uint64_t unix_millis(std::chrono::system_clock::time_point instant);

// Offsets 1 to 36 of a video chunk, stamped with the wall clock.
ChunkHeader create_chunk_header(std::uint32_t frame_sequence, std::uint16_t chunk_count,
                                std::uint16_t chunk_index, std::uint32_t width, std::uint32_t height,
                                std::uint32_t jpeg_size, std::uint64_t window_id);
// Offsets 0 to 22 of an audio packet, the type byte (of `format`) included.
AudioHeader create_audio_header(std::uint64_t first_sample, std::uint32_t sample_frames,
                                std::uint32_t sample_rate, std::uint16_t channels,
                                std::uint32_t payload_length, SampleFormat format = SampleFormat::float32);

// Writers behind the builders: they fill a packet's bytes in place.
void write_chunk_header(std::span<std::uint8_t, kChunkHeaderSize> out, std::uint32_t frame_sequence,
                        std::uint16_t chunk_count, std::uint16_t chunk_index, std::uint32_t width,
                        std::uint32_t height, std::uint32_t jpeg_size, std::uint64_t window_id,
                        std::uint64_t timestamp_ms);
void write_audio_header(std::span<std::uint8_t, kAudioHeaderSize> out, std::uint64_t first_sample,
                        std::uint32_t sample_frames, std::uint32_t sample_rate, std::uint16_t channels,
                        std::uint32_t payload_length, SampleFormat format = SampleFormat::float32);

// Offsets 37 to 60 of a region chunk.
void write_region_header(std::span<std::uint8_t, kRegionHeaderSize> out, std::uint32_t base_sequence,
                         std::uint16_t region_index, std::uint16_t region_count, std::uint32_t x,
                         std::uint32_t y, std::uint32_t width, std::uint32_t height);

// ceiling(jpeg_size / 8192), kept in 16 bits.
std::uint16_t chunk_count(std::uint32_t jpeg_size);

// What every chunk of one frame shares.
struct ChunkedFrame {
  std::uint32_t sequence = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t window_id = 0;
  std::span<const std::uint8_t> jpeg;
};

// Chunk `index` of the frame as one packet (37 + payload bytes), built in one allocation.
PacketBuffer build_chunk_packet(const ChunkedFrame& frame, std::uint16_t count, std::uint16_t index);

// One changed rectangle of a window, encoded on its own. The regions of one pass share its sequence
// and are applied together, onto the picture the collaborator holds as of `base_sequence` (the
// window's previous frame or pass): a receiver that holds another one, or misses any chunk of the
// pass, drops the whole pass.
struct ChunkedRegion {
  std::uint32_t sequence = 0;
  std::uint32_t base_sequence = 0;
  std::uint64_t window_id = 0;
  std::uint32_t window_width = 0;
  std::uint32_t window_height = 0;
  std::uint16_t region_index = 0;
  std::uint16_t region_count = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> jpeg;
};

// Chunk `index` of the region's JPEG as one packet (61 + payload bytes), built in one allocation.
PacketBuffer build_region_packet(const ChunkedRegion& region, std::uint16_t count, std::uint16_t index);

// A copy of a chunk packet under another frame sequence, stamped with the wall clock now: the same
// picture sent again as a frame of its own.
PacketBuffer restamp_chunk_packet(const PacketBuffer& chunk, std::uint32_t sequence);

// One audio packet (23 + payload bytes) of `float32_samples` (as captured: little-endian float32): the
// samples are copied once, into the packet, and with pcm16 converted on the way (a trailing piece of
// a sample is left out).
PacketBuffer build_audio_packet(std::uint64_t first_sample, std::uint32_t sample_frames,
                                std::uint32_t sample_rate, std::uint16_t channels,
                                std::span<const std::uint8_t> float32_samples,
                                SampleFormat format = SampleFormat::float32);

}  // namespace velarin::host
