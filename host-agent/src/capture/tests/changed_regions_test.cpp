#include "capture/changed_regions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velarin::host {
namespace {

TEST(CoarseRegions, Cases) {
  struct Case {
    const char* what;
    std::uint32_t width, height;
    std::vector<DamageRect> damage;
    std::size_t max_regions;
    std::vector<PixelRect> expected;
  };
  const Case cases[] = {
      {"no damage, nothing changed", 640, 480, {}, 32, {}},
      {"one pixel is its whole tile", 640, 480, {{70, 5, 1, 1}}, 32, {{64, 0, 64, 64}}},
      {"damage across a tile edge takes both tiles", 640, 480, {{60, 10, 8, 8}}, 32, {{0, 0, 128, 64}}},
      {"the window's last tiles are cut at its edges", 100, 70, {{90, 60, 5, 5}}, 32, {{64, 0, 36, 70}}},
      {"damage reaching outside the window is clipped", 640, 480, {{-30, -30, 40, 40}}, 32, {{0, 0, 64, 64}}},
      {"damage wholly outside or empty changes nothing",
       640,
       480,
       {{640, 0, 10, 10}, {-20, 5, 20, 5}, {5, 5, 0, 9}, {5, 5, 9, 0}},
       32,
       {}},
      {"far-off coordinates do not overflow",
       128,
       64,
       {{INT32_MIN, INT32_MIN, UINT32_MAX, UINT32_MAX}},
       32,
       {{0, 0, 128, 64}}},
      {"many small rectangles in one block are one region",
       640,
       480,
       {{0, 0, 4, 4}, {70, 10, 4, 4}, {5, 70, 4, 4}, {100, 100, 4, 4}},
       32,
       {{0, 0, 128, 128}}},
      {"tiles apart stay apart, top to bottom, left to right",
       640,
       480,
       {{300, 300, 4, 4}, {200, 10, 4, 4}, {10, 10, 4, 4}},
       32,
       {{0, 0, 64, 64}, {192, 0, 64, 64}, {256, 256, 64, 64}}},
      {"an L is a wide run above and the rest below",
       640,
       480,
       {{0, 0, 128, 64}, {0, 64, 64, 64}},
       32,
       {{0, 0, 128, 64}, {0, 64, 64, 64}}},
      {"a column of meters becomes one tall region",
       640,
       1080,
       {{200, 20, 60, 6}, {200, 80, 60, 6}, {200, 140, 60, 6}, {200, 200, 60, 6}},
       32,
       {{192, 0, 128, 256}}},
      {"too many regions: the grid grows coarser until they fit",
       512,
       64,
       {{0, 0, 1, 1}, {128, 0, 1, 1}, {256, 0, 1, 1}, {384, 0, 1, 1}},
       2,
       {{0, 0, 512, 64}}},
      {"coarsening stops at one region for the whole window",
       100,
       100,
       {{0, 0, 1, 1}, {70, 70, 1, 1}},
       1,
       {{0, 0, 100, 100}}},
      {"a window of no size has no regions", 0, 480, {{0, 0, 10, 10}}, 32, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coarse_regions(c.damage, c.width, c.height, kRegionTile, c.max_regions), c.expected) << c.what;
  }
}

TEST(CoarseRegions, RegionsCoverEveryDamagedPixelOnceAndStayInside) {
  const std::uint32_t width = 1000, height = 700;
  std::vector<DamageRect> damage;
  std::uint32_t seed = 12345;
  const auto next = [&](std::uint32_t limit) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % limit;
  };
  for (int i = 0; i < 40; ++i) {
    damage.push_back({static_cast<std::int32_t>(next(1100)) - 50, static_cast<std::int32_t>(next(800)) - 50,
                      next(120), next(90)});
  }
  const std::vector<PixelRect> regions = coarse_regions(damage, width, height, 64, 8);
  ASSERT_LE(regions.size(), 8u);
  std::vector<int> covered(std::size_t{width} * height, 0);
  for (const PixelRect& r : regions) {
    ASSERT_LE(r.x + r.width, width);
    ASSERT_LE(r.y + r.height, height);
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
      for (std::uint32_t x = r.x; x < r.x + r.width; ++x) ++covered[std::size_t{y} * width + x];
    }
  }
  for (const DamageRect& d : damage) {
    for (std::int64_t y = std::max(d.y, 0); y < std::min<std::int64_t>(d.y + d.height, height); ++y) {
      for (std::int64_t x = std::max(d.x, 0); x < std::min<std::int64_t>(d.x + d.width, width); ++x)
        ASSERT_GE(covered[static_cast<std::size_t>(y * width + x)], 1) << x << "," << y;
    }
  }
  for (int count : covered) ASSERT_LE(count, 1);
}

}  // namespace
}  // namespace velarin::host
