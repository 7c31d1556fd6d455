/*
 * Converts audio between float32 and 16-bit samples, assembling each value byte by byte so that
 * the result does not depend on the machine's byte order. One function works on raw bytes for
 * sending, the other checks a received block and yields floats. Both use the same scale.
 */
#include "streaming/packets/audio_samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velarin::host {

namespace {

// Symmetric scale: -1.0 becomes -32767, so encoding never yields -32768.
constexpr float kFullScale = 32767.0f;

}  // namespace

void float32_to_pcm16(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const std::size_t count = std::min(in.size() / 4, out.size() / 2);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits = std::uint32_t{in[4 * i]} | std::uint32_t{in[4 * i + 1]} << 8 |
                         std::uint32_t{in[4 * i + 2]} << 16 | std::uint32_t{in[4 * i + 3]} << 24;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    // Must precede the clamp, which lets NaN through to an integer conversion with no defined
    // result.
    if (std::isnan(value)) value = 0.0f;
    // For example, 0.5 scales to 16383.5 and, in the default rounding mode, becomes 16384.
    const auto sample = static_cast<std::int16_t>(std::lrint(std::clamp(value, -1.0f, 1.0f) * kFullScale));
    const auto word = static_cast<std::uint16_t>(sample);
    out[2 * i] = static_cast<std::uint8_t>(word);
    out[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
  }
}

bool audio_samples(const AudioPacket& block, std::vector<float>& out) {
  const std::size_t count = std::size_t{block.frames} * block.channels;
  const std::size_t width = block.format == SampleFormat::pcm16 ? 2 : 4;
  out.clear();
  // With 480 frames of 2 channels, pcm16 needs exactly 1920 bytes and float32 3840.
  if (block.payload.size() != count * width) return false;
  out.resize(count);
  const std::uint8_t* p = block.payload.data();
  for (std::size_t i = 0; i < count; ++i) {
    if (width == 2) {
      const auto word = static_cast<std::uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
      out[i] = static_cast<float>(static_cast<std::int16_t>(word)) / kFullScale;
    } else {
      const std::uint32_t bits = std::uint32_t{p[4 * i]} | std::uint32_t{p[4 * i + 1]} << 8 |
                                 std::uint32_t{p[4 * i + 2]} << 16 | std::uint32_t{p[4 * i + 3]} << 24;
      // Floats are copied bit for bit, so NaN and values beyond full scale reach the caller.
      std::memcpy(&out[i], &bits, sizeof bits);
    }
  }
  return true;
}

}  // namespace velarin::host
