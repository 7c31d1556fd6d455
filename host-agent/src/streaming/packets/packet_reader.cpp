/*
 * Turns the bytes of one message into a typed packet, or into a malformed one with its reason. The
 * first byte picks a reader, and each reader checks that its fixed header fits before it takes a
 * field, since read_be does no bounds check. Region chunks pass the same checks as video chunks
 * before their placing fields are read. Payload spans point into the message; nothing is copied.
 */
#include "streaming/packets/packet_reader.h"

#include <algorithm>

namespace velarin::host {
namespace {

// The size of T decides how many bytes are read: for a u16, bytes 05 06 give 0x05, then 0x0506.
// The caller must have checked that offset + sizeof(T) lies within the message.
template <class T>
T read_be(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | bytes[offset + i]);
  return value;
}

// The chunk header at offsets 1 to 36, with the payload from `payload_offset` on.
MediaPacket read_chunk(std::span<const std::uint8_t> m, std::size_t payload_offset) {
  VideoChunk c;
  c.sequence = read_be<std::uint32_t>(m, 1);
  c.count = read_be<std::uint16_t>(m, 5);
  c.index = read_be<std::uint16_t>(m, 7);
  c.width = read_be<std::uint32_t>(m, 9);
  c.height = read_be<std::uint32_t>(m, 13);
  c.jpeg_size = read_be<std::uint32_t>(m, 17);
  c.window_id = read_be<std::uint64_t>(m, 21);
  c.timestamp_ms = read_be<std::uint64_t>(m, 29);
  c.payload = m.subspan(payload_offset);
  if (c.count == 0) return MalformedPacket{"chunk count is zero"};
  if (c.index >= c.count) return MalformedPacket{"chunk index not below chunk count"};
  // Kept apart from the count check below so that an empty JPEG gets its own reason.
  if (c.jpeg_size == 0) return MalformedPacket{"JPEG size is zero"};
  // The sender cuts S bytes into ceil(S / 8192) chunks kept in 16 bits; anything else is not a frame of
  // this layout, and trusting it would let one header make us wait for chunks that never come.
  const std::uint64_t expected_count = (std::uint64_t{c.jpeg_size} + kChunkSize - 1) / kChunkSize;
  // 20000 bytes need (20000 + 8191) / 8192 = 3 chunks. The sum is 64-bit, so a size near the u32
  // limit does not wrap.
  if (expected_count != c.count) return MalformedPacket{"chunk count does not match JPEG size"};
  const std::uint64_t begin = std::uint64_t{c.index} * kChunkSize;
  const std::uint64_t end = std::min<std::uint64_t>(begin + kChunkSize, c.jpeg_size);
  // With index below count, begin lies below jpeg_size: chunk 2 of 20000 bytes spans 16384 to
  // 20000, so exactly 3616 bytes must follow.
  if (c.payload.size() != end - begin)
    return MalformedPacket{"chunk payload length does not match JPEG size"};
  return c;
}

MediaPacket read_video(std::span<const std::uint8_t> m) {
  if (m.size() < kChunkPacketOverhead) return MalformedPacket{"video chunk shorter than its header"};
  return read_chunk(m, kChunkPacketOverhead);
}

MediaPacket read_region(std::span<const std::uint8_t> m) {
  if (m.size() < kRegionPacketOverhead) return MalformedPacket{"region chunk shorter than its header"};
  MediaPacket chunk = read_chunk(m, kRegionPacketOverhead);
  // A refused chunk goes back with its own reason.
  if (!std::holds_alternative<VideoChunk>(chunk)) return chunk;
  RegionChunk r{std::get<VideoChunk>(chunk)};
  r.base_sequence = read_be<std::uint32_t>(m, 37);
  r.region_index = read_be<std::uint16_t>(m, 41);
  r.region_count = read_be<std::uint16_t>(m, 43);
  r.x = read_be<std::uint32_t>(m, 45);
  r.y = read_be<std::uint32_t>(m, 49);
  r.width = read_be<std::uint32_t>(m, 53);
  r.height = read_be<std::uint32_t>(m, 57);
  // This also refuses a region count of zero.
  if (r.region_index >= r.region_count) return MalformedPacket{"region index not below region count"};
  return r;
}

MediaPacket read_audio(std::span<const std::uint8_t> m, SampleFormat format) {
  if (m.size() < kAudioHeaderSize) return MalformedPacket{"audio packet shorter than its header"};
  AudioPacket a;
  a.format = format;
  a.first_sample = read_be<std::uint64_t>(m, 1);
  a.frames = read_be<std::uint32_t>(m, 9);
  a.sample_rate = read_be<std::uint32_t>(m, 13);
  a.channels = read_be<std::uint16_t>(m, 17);
  const std::uint32_t length = read_be<std::uint32_t>(m, 19);
  // The size check above keeps this subtraction from wrapping. Whether the bytes match frames ×
  // channels is not checked here.
  if (length != m.size() - kAudioHeaderSize)
    return MalformedPacket{"audio payload length does not match message"};
  a.payload = m.subspan(kAudioHeaderSize);
  return a;
}

}  // namespace

MediaPacket read_media_packet(std::span<const std::uint8_t> message) {
  if (message.empty()) return MalformedPacket{"empty message"};
  switch (message[0]) {
    case kVideoChunkPacketType:
      return read_video(message);
    case kAudioPacketType:
      return read_audio(message, SampleFormat::float32);
    case kAudio16PacketType:
      return read_audio(message, SampleFormat::pcm16);
    case kRegionChunkPacketType:
      return read_region(message);
    default:
      return MalformedPacket{"unknown packet type"};
  }
}

}  // namespace velarin::host
