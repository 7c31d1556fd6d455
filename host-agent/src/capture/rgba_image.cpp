#include "capture/rgba_image.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velarin::host {
namespace {

// Swaps bytes 0 and 2 of each little-endian pixel word; written over words so the compiler vectorises it
// (the build asks GCC for its full cost model on this file).
template <bool kOpaque>
void convert_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t p;
    std::memcpy(&p, src + i * 4, 4);
    std::uint32_t q = (p & 0xff00ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
    if constexpr (kOpaque) q |= 0xff000000u;
    std::memcpy(dst + i * 4, &q, 4);
  }
}

// Pixels [x, x + count) of row r, as many as the data holds; the rest are written as zero.
void convert_span(const RawImage& source, std::uint8_t* row_out, std::size_t r, std::size_t x,
                  std::size_t count) {
  const std::size_t size = source.data.size();
  const std::size_t start = r * source.bytes_per_row + x * 4;
  // Pixel c is whole when start + 4c + 3 < size; the rest of the span is missing.
  const std::size_t whole = start >= size ? 0 : std::min<std::size_t>(count, (size - start) / 4);
  std::uint8_t* dst = row_out + x * 4;
  if (whole > 0 && source.alpha_from_source) convert_row<false>(source.data.data() + start, dst, whole);
  if (whole > 0 && !source.alpha_from_source) convert_row<true>(source.data.data() + start, dst, whole);
  // The buffer may come uninitialised: missing pixels are written as zero here.
  if (whole < count) std::memset(dst + whole * 4, 0, (count - whole) * 4);
}

}  // namespace

RgbaImage convert_bgra_to_rgba_regions(const RawImage& source, std::span<const PixelRect> regions,
                                       PixelBuffer into) {
  const std::size_t row_bytes = static_cast<std::size_t>(source.width) * 4;
  if (into.size() != row_bytes * source.height) return convert_bgra_to_rgba(source, std::move(into));
  RgbaImage out;
  out.pixels = std::move(into);
  out.width = source.width;
  out.height = source.height;
  for (const PixelRect& p : regions) {
    if (p.x >= source.width || p.y >= source.height) continue;
    const std::size_t width = std::min<std::size_t>(p.width, source.width - p.x);
    const std::size_t end = std::min<std::size_t>(std::size_t{p.y} + p.height, source.height);
    for (std::size_t r = p.y; r < end; ++r)
      convert_span(source, out.pixels.data() + r * row_bytes, r, p.x, width);
  }
  return out;
}

RgbaImage convert_bgra_to_rgba(const RawImage& source, PixelBuffer into) {
  RgbaImage out;
  out.pixels = std::move(into);
  out.width = source.width;
  out.height = source.height;
  const std::size_t row_bytes = static_cast<std::size_t>(source.width) * 4;
  out.pixels.resize(row_bytes * source.height);
  if (row_bytes == 0) return out;

  for (std::size_t r = 0; r < source.height; ++r)
    convert_span(source, out.pixels.data() + r * row_bytes, r, 0, source.width);
  return out;
}

}  // namespace velarin::host
