#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/changed_regions.h"
#include "capture/pixel_buffer.h"

namespace velarin::host {

// One captured window image on its way from the capture task to the frame distributor.
// Moved through the frame queue, never copied.
struct CapturedFrame {
  PixelBuffer rgba;  // 4 bytes per pixel (R, G, B, A), rows top to bottom, no padding
  std::uint64_t window_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Nothing was drawn in the window since its last frame: no pixels, only the news that its latest
  // picture still holds (collaborators that lack it can be given it now).
  bool unchanged = false;
  // What changed since the window's previous frame, on the coarse grid; absent: all of it.
  std::optional<std::vector<PixelRect>> changed = std::nullopt;
  // The capture's number for the picture the pixels hold, named when they go back to its pool.
  std::uint64_t picture = 0;
};

}  // namespace velarin::host
