/*
 * Turns a window's damage into a short list of rectangles, keeping one byte of state per tile.
 * coarse_regions() builds a TileGrid for one tile size, marks the tiles the damage touches,
 * bridges short gaps and joins what is marked. If that gives too many rectangles, it starts over
 * from the damage with a new grid of larger tiles. The order matters: bridge() works on the marks,
 * and join() uses them up.
 */
#include "capture/changed_regions.h"

#include <algorithm>
#include <optional>

namespace velarin::host {
namespace {

class TileGrid {
 public:
  // Rounds up, so a partial tile at the right or bottom edge counts: 100 px in 16-px tiles make 7
  // columns. The sum is 64-bit because `tile` may have grown to UINT32_MAX.
  TileGrid(std::uint32_t width, std::uint32_t height, std::uint32_t tile)
      : width_(width),
        height_(height),
        tile_(tile),
        columns_(static_cast<std::uint32_t>((std::uint64_t{width} + tile - 1) / tile)),
        rows_(static_cast<std::uint32_t>((std::uint64_t{height} + tile - 1) / tile)),
        marks_(std::size_t{columns_} * rows_, kClear) {}

  void mark(const DamageRect& d) {
    // Clipped in 64 bits, as x + width may not fit in 32: x = -5 with width 20 leaves 0 to 15.
    const std::int64_t x0 = std::max<std::int64_t>(d.x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(d.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{d.x} + d.width, width_);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{d.y} + d.height, height_);
    if (x1 <= x0 || y1 <= y0) return;
    // x1 and y1 are exclusive, hence the - 1: damage from 10 to 32 touches tiles 0 and 1, not 2.
    for (auto row = static_cast<std::uint32_t>(y0 / tile_); row <= (y1 - 1) / tile_; ++row) {
      for (auto column = static_cast<std::uint32_t>(x0 / tile_); column <= (x1 - 1) / tile_; ++column)
        at(column, row) = kChanged;
    }
  }

  // Marks as changed the unchanged tiles between two changed ones of a column, then of a row, where no
  // more than `tiles` of them lie between.
  void bridge(std::uint32_t tiles) {
    if (tiles == 0) return;
    // Columns go first, so the rows are bridged with the tiles filled here already counted as
    // changed.
    for (std::uint32_t column = 0; column < columns_; ++column)
      bridge_line(rows_, tiles, [&](std::uint32_t i) -> std::uint8_t& { return at(column, i); });
    for (std::uint32_t row = 0; row < rows_; ++row)
      bridge_line(columns_, tiles, [&](std::uint32_t i) -> std::uint8_t& { return at(i, row); });
  }

  // Greedy: from the first changed tile not yet taken, as far right as the run goes, then as far down
  // as the whole run is changed below.
  std::vector<PixelRect> join() {
    std::vector<PixelRect> regions;
    for (std::uint32_t row = 0; row < rows_; ++row) {
      for (std::uint32_t column = 0; column < columns_; ++column) {
        if (at(column, row) != kChanged) continue;
        std::uint32_t end_column = column;
        while (end_column < columns_ && at(end_column, row) == kChanged) ++end_column;
        std::uint32_t end_row = row + 1;
        while (end_row < rows_ && run_changed(column, end_column, end_row)) ++end_row;
        // Taken tiles no longer count as changed, which keeps later rectangles from overlapping
        // this one.
        for (std::uint32_t r = row; r < end_row; ++r) {
          for (std::uint32_t c = column; c < end_column; ++c) at(c, r) = kTaken;
        }
        const auto edge = [&](std::uint32_t tiles, std::uint32_t limit) {
          return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{tiles} * tile_, limit));
        };
        const std::uint32_t x = edge(column, width_);
        const std::uint32_t y = edge(row, height_);
        regions.push_back({x, y, edge(end_column, width_) - x, edge(end_row, height_) - y});
      }
    }
    return regions;
  }

 private:
  static constexpr std::uint8_t kClear = 0, kChanged = 1, kTaken = 2;

  std::uint8_t& at(std::uint32_t column, std::uint32_t row) {
    return marks_[std::size_t{row} * columns_ + column];
  }
  template <class At>
  static void bridge_line(std::uint32_t length, std::uint32_t tiles, At&& tile_at) {
    std::optional<std::uint32_t> last_changed;
    for (std::uint32_t i = 0; i < length; ++i) {
      if (tile_at(i) != kChanged) continue;
      // With `tiles` 3, changed tiles 2 and 6 are bridged (3 between), 2 and 7 are not.
      if (last_changed && i - *last_changed - 1 <= tiles) {
        for (std::uint32_t j = *last_changed + 1; j < i; ++j) tile_at(j) = kChanged;
      }
      last_changed = i;
    }
  }
  bool run_changed(std::uint32_t begin, std::uint32_t end, std::uint32_t row) {
    for (std::uint32_t c = begin; c < end; ++c) {
      if (at(c, row) != kChanged) return false;
    }
    return true;
  }

  std::uint32_t width_, height_, tile_, columns_, rows_;
  std::vector<std::uint8_t> marks_;
};

}  // namespace

std::vector<PixelRect> coarse_regions(std::span<const DamageRect> damage, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t tile, std::size_t max_regions,
                                      std::uint32_t bridge) {
  if (width == 0 || height == 0) return {};
  // A zero tile would divide by zero.
  tile = std::max<std::uint32_t>(tile, 1);
  max_regions = std::max<std::size_t>(max_regions, 1);
  for (;;) {
    TileGrid grid(width, height, tile);
    for (const DamageRect& d : damage) grid.mark(d);
    // Whole tiles, rounded down: 48 px bridge 3 tiles of 16, 1 of 32 and none of 64.
    grid.bridge(bridge / tile);
    std::vector<PixelRect> regions = grid.join();
    // One tile as large as the window can only give one rectangle.
    if (regions.size() <= max_regions || (tile >= width && tile >= height)) return regions;
    // Stops at UINT32_MAX instead of wrapping to 0; a tile that size covers any window, so the
    // loop ends.
    tile = tile > UINT32_MAX / 2 ? UINT32_MAX : tile * 2;
  }
}

}  // namespace velarin::host
