#pragma once
// The picture the test X client draws: every pixel's colour follows from its position, so a captured
// image can be checked pixel by pixel.

#include <array>
#include <cstdint>

namespace velarin::test {

// Alpha of every pixel of a 32-bit (--argb) window.
inline constexpr std::uint8_t kPatternAlpha = 0x80;

inline std::array<std::uint8_t, 3> pattern_rgb(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x & 0xff), static_cast<std::uint8_t>(y & 0xff),
          static_cast<std::uint8_t>(0x40 + (x >> 8) + (y >> 8) * 16)};
}

}  // namespace velarin::test
