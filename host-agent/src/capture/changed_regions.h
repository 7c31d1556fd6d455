#pragma once
// What changed in a window since its last picture, as a few rectangles worth encoding on their own.
// The window system reports every drawing call's rectangle: a level meter, a line of text, a moving
// playhead each give many small ones. Each rectangle sent costs a JPEG's headers and its blocks' edges,
// so they are snapped onto a grid of tiles and neighbouring tiles joined into rectangles. The tiles are
// JPEG's own 16-px blocks (4:2:0): a region then holds exactly the blocks a whole frame's encode has
// there, so its edges show no seam, and a thin change (a level meter, the playhead) costs a strip of
// blocks rather than a 64-px band. Changes a few blocks apart are joined, gap and all: a JPEG's
// headers and a region's packet (about 680 bytes) cost more than a short gap of unchanged blocks,
// most of all flat ones (a column of 16 level meters is one region, not 16).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velarin::host {

// As the window system reports it, in window coordinates: may reach outside the window.
struct DamageRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A part of the window, wholly inside it.
struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t area() const { return std::uint64_t{width} * height; }
  bool operator==(const PixelRect&) const = default;
};

inline constexpr std::uint32_t kJpegBlock = 16;
inline constexpr std::uint32_t kRegionTile = kJpegBlock;
inline constexpr std::size_t kMaxRegions = 32;
inline constexpr std::uint32_t kRegionBridge = 48;

// The tiles of a `width` x `height` window that any damage touches, and the unchanged tiles between two
// such tiles of a row or column no more than `bridge` pixels apart, joined into non-overlapping
// rectangles (clipped to the window) in top-to-bottom, left-to-right order of their first tile. When
// that takes more than `max_regions` rectangles, the grid is made coarser (tiles twice as large) until
// it does not. No damage inside the window: no rectangles.
std::vector<PixelRect> coarse_regions(std::span<const DamageRect> damage, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t tile = kRegionTile,
                                      std::size_t max_regions = kMaxRegions,
                                      std::uint32_t bridge = kRegionBridge);

}  // namespace velarin::host
