/*
 * Checks how coarse_regions turns damage rectangles into a few regions aligned to a tile grid.
 * Hand-worked tables pin the exact regions and their order, first on a grid of 64 and then on the
 * default grid with its bridging of small gaps. A last test feeds pseudo-random damage and checks
 * only the rules that must hold for any input: the region limit, the window's edges, full cover
 * and no overlap.
 */
#include "capture/changed_regions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velarin::host {
namespace {

// The grid is fixed at 64 here, so these numbers do not depend on the default tile. Regions are
// compared as a list, which makes their order part of the expectation.
TEST(CoarseRegions, Cases) {
  struct Case {
    const char* what;
    std::uint32_t width, height;
    std::vector<DamageRect> damage;
    std::size_t max_regions;
    std::vector<PixelRect> expected;
  };
  // Damage is widened to whole tiles: pixel (70, 5) lies in column 1, row 0, hence {64, 0, 64,
  // 64}. The meters span x 200 to 260, crossing 256, so their region is two tiles wide. In the
  // coarsening case four single tiles exceed the limit of 2; on a grid of 128 they touch and
  // become one region of 512.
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
    EXPECT_EQ(coarse_regions(c.damage, c.width, c.height, 64, c.max_regions), c.expected) << c.what;
  }
}

// The default grid is JPEG's block: thin changes stay thin, and every edge inside the window falls on
// a block edge, so a region's blocks are the ones a whole frame's encode has there.
TEST(CoarseRegions, DefaultGridIsJpegBlocks) {
  struct Case {
    const char* what;
    std::vector<DamageRect> damage;
    std::vector<PixelRect> expected;
  };
  // Meters at y 112 and 172 fill block rows 112 to 128 and 160 to 192; the gap of 32 is bridged,
  // giving height 80. At y 112 and 232 the gap runs from 128 to 224, and 96 is too much to bridge.
  // The playhead's columns at x 500 and 504 both fall in the block from 496 to 512.
  const Case cases[] = {
      {"a meter inside one block row is one strip of blocks", {{112, 112, 120, 8}}, {{112, 112, 128, 16}}},
      {"a meter across a block-row edge takes both rows", {{112, 172, 120, 8}}, {{112, 160, 128, 32}}},
      {"the playhead's old and new columns are one column of blocks",
       {{500, 48, 2, 984}, {504, 48, 2, 984}},
       {{496, 48, 16, 992}}},
      {"meters a lane apart are one region, the blocks between them too",
       {{112, 112, 120, 8}, {112, 172, 120, 8}},
       {{112, 112, 128, 80}}},
      {"changes more than the bridge apart stay apart",
       {{112, 112, 120, 8}, {112, 232, 120, 8}},
       {{112, 112, 128, 16}, {112, 224, 128, 16}}},
      {"side by side within the bridge: one region", {{0, 0, 16, 16}, {64, 0, 16, 16}}, {{0, 0, 80, 16}}},
  };
  for (const Case& c : cases) EXPECT_EQ(coarse_regions(c.damage, 1920, 1080), c.expected) << c.what;

  // A workstation's pass: 16 meters, the playhead, the time display: the time, the playhead's column of
  // blocks, and one column for the meters.
  std::vector<DamageRect> pass;
  // The last meter starts at 112 + 60 * 15 = 1012 and ends at 1020, which rounds up to 1024; the
  // joined column is therefore 1024 - 112 = 912 high.
  for (int t = 0; t < 16; ++t) pass.push_back({112, 112 + 60 * t, 120, 8});
  // x 700 to 706 crosses the block edge at 704, so this column is two blocks wide, 688 to 720.
  pass.push_back({700, 48, 6, 984});
  pass.push_back({270, 6, 270, 36});
  const std::vector<PixelRect> regions = coarse_regions(pass, 1920, 1080);
  EXPECT_EQ(regions, (std::vector<PixelRect>{{256, 0, 288, 48}, {688, 48, 32, 992}, {112, 112, 128, 912}}));
  std::uint64_t area = 0;
  for (const PixelRect& r : regions) {
    area += r.area();
    EXPECT_EQ(r.x % kJpegBlock, 0u);
    EXPECT_EQ(r.y % kJpegBlock, 0u);
  }
  // The regions add up to 13824 + 31744 + 116736 = 162304 pixels, against 2073600 for the window.
  EXPECT_LT(area * 10, std::uint64_t{1920} * 1080);  // under a tenth of the window
}

// Checks rules instead of exact regions, so it still holds if the way tiles are joined changes.
TEST(CoarseRegions, RegionsCoverEveryDamagedPixelOnceAndStayInside) {
  const std::uint32_t width = 1000, height = 700;
  std::vector<DamageRect> damage;
  std::uint32_t seed = 12345;
  const auto next = [&](std::uint32_t limit) {
    // A fixed seed gives the same rectangles on each run, so a failure can be repeated. The
    // unsigned product wraps by definition, and the shift drops the low bits, which vary least in
    // such a generator.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % limit;
  };
  for (int i = 0; i < 40; ++i) {
    // Corners start as far as 50 pixels left of or above the window and can lie past its far
    // edges; a width or height of 0 also occurs.
    damage.push_back({static_cast<std::int32_t>(next(1100)) - 50, static_cast<std::int32_t>(next(800)) - 50,
                      next(120), next(90)});
  }
  for (const std::uint32_t tile : {kRegionTile, 64u}) {
    const std::vector<PixelRect> regions = coarse_regions(damage, width, height, tile, 8);
    ASSERT_LE(regions.size(), 8u);
    std::vector<int> covered(std::size_t{width} * height, 0);
    for (const PixelRect& r : regions) {
      // These must stop the test rather than just note a failure, since the loops below index the
      // counters with these coordinates.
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
    // No pixel may lie in two regions, as it would then be handled twice. A count of 0 is fine for
    // pixels that were not damaged.
    for (int count : covered) ASSERT_LE(count, 1);
  }
}

}  // namespace
}  // namespace velarin::host
