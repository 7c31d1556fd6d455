/*
 * Serialises frames, changed regions and audio blocks into packets the reader accepts. Each build
 * function works out its payload size, allocates one buffer for header and payload, writes the
 * type byte and the big-endian fields in place, then copies or converts the payload behind them.
 * The write functions chain put_be, so the order of their calls and the integer type of each
 * argument are the wire layout. Video and region chunks share one header writer and are stamped
 * with the wall clock as each packet is built.
 */
#include "streaming/packets/packets.h"

#include "streaming/packets/audio_samples.h"

#include <algorithm>
#include <cstring>

namespace velarin::host {

namespace {

// Writes the highest byte first and returns the position after the last one, so calls can be
// chained. T comes from the argument: a u16 of 0x0506 writes 05 06, and passing a wider type would
// shift every later field.
template <class T>
std::uint8_t* put_be(std::uint8_t* out, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;) {
    *out++ = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return out;
}

}  // namespace

std::uint64_t unix_millis(std::chrono::system_clock::time_point instant) {
  const auto since_epoch = instant.time_since_epoch();
  // Tested in the clock's own ticks before any cast: even one tick before the epoch would
  // otherwise become a huge unsigned number.
  if (since_epoch.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  // Whole seconds and the rest are converted apart, and the rest is cut, not rounded: 123.999 ms
  // past a second adds 123.
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

void write_chunk_header(std::span<std::uint8_t, kChunkHeaderSize> out, std::uint32_t frame_sequence,
                        std::uint16_t chunk_count, std::uint16_t chunk_index, std::uint32_t width,
                        std::uint32_t height, std::uint32_t jpeg_size, std::uint64_t window_id,
                        std::uint64_t timestamp_ms) {
  // The fields take 4+2+2+4+4+4+8+8 = 36 bytes, filling the span exactly. The type byte is the
  // caller's to write.
  std::uint8_t* p = out.data();
  p = put_be(p, frame_sequence);
  p = put_be(p, chunk_count);
  p = put_be(p, chunk_index);
  p = put_be(p, width);
  p = put_be(p, height);
  p = put_be(p, jpeg_size);
  p = put_be(p, window_id);
  put_be(p, timestamp_ms);
}

void write_audio_header(std::span<std::uint8_t, kAudioHeaderSize> out, std::uint64_t first_sample,
                        std::uint32_t sample_frames, std::uint32_t sample_rate, std::uint16_t channels,
                        std::uint32_t payload_length, SampleFormat format) {
  // Unlike the chunk header, this one holds its type byte: 1+8+4+4+2+4 = 23 bytes.
  std::uint8_t* p = out.data();
  *p++ = format == SampleFormat::pcm16 ? kAudio16PacketType : kAudioPacketType;
  p = put_be(p, first_sample);
  p = put_be(p, sample_frames);
  p = put_be(p, sample_rate);
  p = put_be(p, channels);
  put_be(p, payload_length);
}

void write_region_header(std::span<std::uint8_t, kRegionHeaderSize> out, std::uint32_t base_sequence,
                         std::uint16_t region_index, std::uint16_t region_count, std::uint32_t x,
                         std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  // 4+2+2 and four times 4 make 24 bytes, which follow the chunk header.
  std::uint8_t* p = out.data();
  p = put_be(p, base_sequence);
  p = put_be(p, region_index);
  p = put_be(p, region_count);
  p = put_be(p, x);
  p = put_be(p, y);
  p = put_be(p, width);
  put_be(p, height);
}

ChunkHeader create_chunk_header(std::uint32_t frame_sequence, std::uint16_t chunk_count,
                                std::uint16_t chunk_index, std::uint32_t width, std::uint32_t height,
                                std::uint32_t jpeg_size, std::uint64_t window_id) {
  ChunkHeader header;
  write_chunk_header(header, frame_sequence, chunk_count, chunk_index, width, height, jpeg_size, window_id,
                     unix_millis(std::chrono::system_clock::now()));
  return header;
}

AudioHeader create_audio_header(std::uint64_t first_sample, std::uint32_t sample_frames,
                                std::uint32_t sample_rate, std::uint16_t channels,
                                std::uint32_t payload_length, SampleFormat format) {
  AudioHeader header;
  write_audio_header(header, first_sample, sample_frames, sample_rate, channels, payload_length, format);
  return header;
}

std::uint16_t chunk_count(std::uint32_t jpeg_size) {
  // The shift by 13 divides by 8192, so it must change together with kChunkSize. 8193 bytes give
  // 16384 >> 13 = 2, and 0 bytes give 0. The largest size whose count fits 16 bits is 65535 × 8192
  // = 536862720.
  return static_cast<std::uint16_t>((static_cast<std::uint64_t>(jpeg_size) + (kChunkSize - 1)) >> 13);
}

PacketBuffer build_chunk_packet(const ChunkedFrame& frame, std::uint16_t count, std::uint16_t index) {
  const std::size_t jpeg_size = frame.jpeg.size();
  // Clamping keeps begin and end inside the JPEG: for 20000 bytes, index 2 gives 16384 to 20000,
  // and an index past the end gives an empty payload, so a packet of the header alone. `count` is
  // only written to the header; callers get it from chunk_count.
  const std::size_t begin = std::min(static_cast<std::size_t>(index) * kChunkSize, jpeg_size);
  const std::size_t end = std::min(begin + kChunkSize, jpeg_size);
  PacketBuffer packet = PacketBuffer::allocate(kChunkPacketOverhead + (end - begin));
  std::span<std::uint8_t> bytes = packet.writable();
  bytes[0] = kVideoChunkPacketType;
  write_chunk_header(bytes.subspan<1, kChunkHeaderSize>(), frame.sequence, count, index, frame.width,
                     frame.height, static_cast<std::uint32_t>(jpeg_size), frame.window_id,
                     unix_millis(std::chrono::system_clock::now()));
  // Skipped for an empty payload, where the span's data pointer may be null.
  if (end > begin) std::memcpy(bytes.data() + kChunkPacketOverhead, frame.jpeg.data() + begin, end - begin);
  return packet;
}

PacketBuffer build_region_packet(const ChunkedRegion& region, std::uint16_t count, std::uint16_t index) {
  const std::size_t jpeg_size = region.jpeg.size();
  // The cut is the same as for a whole frame, but over the region's own JPEG.
  const std::size_t begin = std::min(static_cast<std::size_t>(index) * kChunkSize, jpeg_size);
  const std::size_t end = std::min(begin + kChunkSize, jpeg_size);
  PacketBuffer packet = PacketBuffer::allocate(kRegionPacketOverhead + (end - begin));
  std::span<std::uint8_t> bytes = packet.writable();
  bytes[0] = kRegionChunkPacketType;
  write_chunk_header(bytes.subspan<1, kChunkHeaderSize>(), region.sequence, count, index, region.window_width,
                     region.window_height, static_cast<std::uint32_t>(jpeg_size), region.window_id,
                     unix_millis(std::chrono::system_clock::now()));
  // Every chunk of the region repeats the placing fields, so each can be read without the others.
  write_region_header(bytes.subspan<kChunkPacketOverhead, kRegionHeaderSize>(), region.base_sequence,
                      region.region_index, region.region_count, region.x, region.y, region.width,
                      region.height);
  if (end > begin) std::memcpy(bytes.data() + kRegionPacketOverhead, region.jpeg.data() + begin, end - begin);
  return packet;
}

PacketBuffer restamp_chunk_packet(const PacketBuffer& chunk, std::uint32_t sequence) {
  PacketBuffer copy = PacketBuffer::copy_of(chunk.bytes());
  std::span<std::uint8_t> bytes = copy.writable();
  // Offsets 1 and 29 hold these fields in a packet with the chunk header. Anything shorter, or of
  // another type, region chunks included, comes back as a plain copy.
  if (bytes.size() < kChunkPacketOverhead || bytes[0] != kVideoChunkPacketType) return copy;
  put_be(bytes.data() + 1, sequence);
  // The timestamp is the header's last field, offsets 29 to 36, so the size check above covers
  // this write. The input packet keeps its old sequence and time.
  put_be(bytes.data() + 29, unix_millis(std::chrono::system_clock::now()));
  return copy;
}

PacketBuffer build_audio_packet(std::uint64_t first_sample, std::uint32_t sample_frames,
                                std::uint32_t sample_rate, std::uint16_t channels,
                                std::span<const std::uint8_t> float32_samples, SampleFormat format) {
  // Dividing before multiplying drops a trailing partial sample: 3840 bytes give 1920, and 3843
  // give 1920 too. The float32 path copies all bytes as they are.
  const std::size_t payload =
      format == SampleFormat::pcm16 ? float32_samples.size() / 4 * 2 : float32_samples.size();
  PacketBuffer packet = PacketBuffer::allocate(kAudioHeaderSize + payload);
  std::span<std::uint8_t> bytes = packet.writable();
  write_audio_header(bytes.first<kAudioHeaderSize>(), first_sample, sample_frames, sample_rate, channels,
                     static_cast<std::uint32_t>(payload), format);
  if (format == SampleFormat::pcm16)
    float32_to_pcm16(float32_samples, bytes.subspan(kAudioHeaderSize));
  else if (payload > 0)
    std::memcpy(bytes.data() + kAudioHeaderSize, float32_samples.data(), payload);
  return packet;
}

}  // namespace velarin::host
