/*
 * Writes chunk, region and audio messages as big-endian fields, with widths and order spelled out
 * at each put_be call. chunk_message gives a 37-byte header, region_message extends it to 61
 * bytes, and audio_message has its own of 23; the payload follows. Nothing is validated, and
 * frame_messages alone works out chunk counts and sizes from the bytes it is given.
 */
#pragma once
// Builds media messages byte by byte, independently of the host's builders, so the reader is checked
// against the layout itself.

#include <cstdint>
#include <vector>

namespace velarin::host::testing {

inline void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  // Highest byte first: 0x0102 in 2 bytes shifts by 8, then by 0, giving 01 02. Bits above the
  // asked width are dropped, and bytes may be at most 8, as a shift by 64 is undefined.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

struct ChunkFields {
  std::uint32_t sequence = 7;
  std::uint16_t count = 1;
  std::uint16_t index = 0;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  // Written as given and not taken from the payload, so a test that wants a consistent message
  // must set it to match.
  std::uint32_t jpeg_size = 100;
  std::uint64_t window_id = 0x1122334455667788ull;
  std::uint64_t timestamp = 1700000000123ull;
};

inline std::vector<std::uint8_t> chunk_message(const ChunkFields& s,
                                               const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> m{1};
  put_be(m, s.sequence, 4);
  put_be(m, s.count, 2);
  put_be(m, s.index, 2);
  put_be(m, s.width, 4);
  put_be(m, s.height, 4);
  put_be(m, s.jpeg_size, 4);
  put_be(m, s.window_id, 8);
  put_be(m, s.timestamp, 8);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

struct RegionFields {
  std::uint32_t base_sequence = 6;
  std::uint16_t index = 0;
  std::uint16_t count = 1;
  std::uint32_t x = 64, y = 384, width = 128, height = 1024;
};

// A region chunk: the chunk header of `s` (the window's size), then the region's placing.
inline std::vector<std::uint8_t> region_message(const ChunkFields& s, const RegionFields& r,
                                                const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> m = chunk_message(s, {});
  // Replaces the type byte chunk_message wrote. The empty payload passed above leaves the header
  // ending where the placing starts.
  m[0] = 3;
  put_be(m, r.base_sequence, 4);
  // Index comes before count here, the reverse of the chunk header.
  put_be(m, r.index, 2);
  put_be(m, r.count, 2);
  put_be(m, r.x, 4);
  put_be(m, r.y, 4);
  put_be(m, r.width, 4);
  put_be(m, r.height, 4);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// The chunks of one JPEG of `size` bytes whose byte i is (i * 7 + seed) & 0xff.
inline std::vector<std::uint8_t> jpeg_bytes(std::uint32_t size, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> jpeg(size);
  for (std::uint32_t i = 0; i < size; ++i) jpeg[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return jpeg;
}

inline std::vector<std::vector<std::uint8_t>> frame_messages(std::uint32_t sequence,
                                                             const std::vector<std::uint8_t>& jpeg,
                                                             std::uint64_t window_id = 42) {
  const auto size = static_cast<std::uint32_t>(jpeg.size());
  // Rounds up to whole chunks of 8192 = 2^13 bytes: 8192 gives 1, 8193 gives 2, and 20000 gives 3
  // with 3616 bytes in the last. An empty JPEG gives no messages.
  const auto count = static_cast<std::uint16_t>((size + 8191) >> 13);
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t begin = std::size_t{i} * 8192;
    const std::size_t end = std::min<std::size_t>(begin + 8192, size);
    ChunkFields s{sequence, count, i, 640, 480, size, window_id, 1};
    out.push_back(chunk_message(s, std::vector<std::uint8_t>(jpeg.begin() + begin, jpeg.begin() + end)));
  }
  return out;
}

inline std::vector<std::uint8_t> audio_message(std::uint64_t first_sample, std::uint32_t frames,
                                               std::uint32_t rate, std::uint16_t channels,
                                               std::uint32_t declared_length, std::size_t actual_length,
                                               std::uint8_t type = 2) {
  std::vector<std::uint8_t> m{type};
  put_be(m, first_sample, 8);
  put_be(m, frames, 4);
  put_be(m, rate, 4);
  put_be(m, channels, 2);
  // The declared length is independent of the number of bytes appended, so a test can make the two
  // disagree.
  put_be(m, declared_length, 4);
  m.resize(m.size() + actual_length, 0x5a);
  return m;
}

}  // namespace velarin::host::testing
