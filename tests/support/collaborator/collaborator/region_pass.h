#pragma once
// One pass of a window's changed regions as the collaborator receives it: every region's JPEG, drawn
// onto the picture the pass names as its base.

#include <cstdint>
#include <vector>

namespace velarin::collaborator {

struct RegionImage {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  std::vector<std::uint8_t> jpeg;
};

struct RegionPass {
  std::uint64_t window_id = 0;
  std::uint32_t sequence = 0;
  std::uint32_t base_sequence = 0;
  std::uint32_t window_width = 0;
  std::uint32_t window_height = 0;
  std::vector<RegionImage> regions;
  std::uint64_t timestamp_ms = 0;  // from the first chunk's header
};

}  // namespace velarin::collaborator
