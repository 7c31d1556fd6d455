#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/changed_regions.h"
#include "capture/pixel_buffer.h"

namespace velarin::host {

// A captured window: rows top to bottom, no padding, 4 bytes per pixel in the order R, G, B, A.
// Filled once per capture and moved to the caller.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBuffer pixels;
  // A capture session's number for this picture of its window (pixel_pool.h); 0: none.
  std::uint64_t picture = 0;
};

// What a window system hands over: B, G, R, A (or X) bytes per pixel, rows bytes_per_row apart. The data
// may be shorter than height x bytes_per_row.
struct RawImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bytes_per_row = 0;
  std::span<const std::uint8_t> data;
  // False when the fourth byte is padding (depth-24 windows): output alpha is then 255.
  bool alpha_from_source = true;
};

// Pixels whose 4 source bytes run past the end of the data come out as zero (transparent black).
// Converts into `into` (resized, its old contents overwritten), so a kept buffer can be used again.
RgbaImage convert_bgra_to_rgba(const RawImage& source, PixelBuffer into = {});

// Converts only `regions` (clipped to the picture) into `into`, which holds the rest of the picture
// already. When `into` is not of the picture's size, all of it is converted.
RgbaImage convert_bgra_to_rgba_regions(const RawImage& source, std::span<const PixelRect> regions,
                                       PixelBuffer into);

}  // namespace velarin::host
