#pragma once
// The binary packet kinds on the "frames" channel, big-endian throughout:
//   video chunk: 1, a 36-byte chunk header, up to 8192 bytes of one JPEG;
//   audio block: 2, a 22-byte audio header, the PCM bytes;
//   region chunk: 3, the video chunk's 36 bytes (the window's size, the region's JPEG), 24 more bytes
//     placing the region, up to 8192 bytes of the region's JPEG. Only to collaborators that asked.
//   16-bit audio block: 4, the audio header, the samples as signed 16-bit integers. Only to
//     collaborators that asked; the others get type 2.
// Audio payloads are interleaved little-endian samples (the sound server's order): float32 in type 2,
// int16 (full scale 32767) in type 4; the header's payload length counts their bytes.
// Chunk header (offsets within the packet): 1 frame sequence u32, 5 chunk count u16, 7 chunk index u16,
// 9 width u32, 13 height u32, 17 JPEG size u32, 21 window id u64, 29 milliseconds since 1970 u64.
// Audio header: 1 first sample u64, 9 sample frames u32, 13 sample rate u32, 17 channels u16,
// 19 payload length u32.

#include <cstddef>
#include <cstdint>

namespace velarin::host {

inline constexpr std::uint8_t kVideoChunkPacketType = 1;
inline constexpr std::uint8_t kAudioPacketType = 2;
inline constexpr std::uint8_t kAudio16PacketType = 4;
inline constexpr std::size_t kChunkSize = 8192;
inline constexpr std::size_t kChunkHeaderSize = 36;                        // after the type byte
inline constexpr std::size_t kChunkPacketOverhead = 1 + kChunkHeaderSize;  // 37
inline constexpr std::size_t kAudioHeaderSize = 23;                        // with the type byte
inline constexpr std::uint8_t kRegionChunkPacketType = 3;
inline constexpr std::size_t kRegionHeaderSize = 24;  // after the 37 bytes a video chunk also has
inline constexpr std::size_t kRegionPacketOverhead = kChunkPacketOverhead + kRegionHeaderSize;  // 61

// How an audio block's samples are written.
enum class SampleFormat : std::uint8_t {
  float32,  // type 2, 4 bytes a sample: what every collaborator gets unless it asks
  pcm16,    // type 4, 2 bytes a sample
};

}  // namespace velarin::host
