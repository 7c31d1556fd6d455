/*
 * Keeps two records on a grid of kJpegBlock squares: how many pictures in a row changed each
 * block, and in which pass each block was last sent rough. The first tells whether a region is
 * hot, the second which rough blocks have gone long enough without another rough send to be sent
 * again in full. Both rest on one pass counter, which also advances when nothing is drawn, so
 * blocks can settle in a still window. A change of picture size starts either record afresh.
 */
#include "streaming/video/region_heat.h"

#include <algorithm>

namespace velarin::host {

namespace {

std::uint32_t blocks(std::uint32_t pixels) {
  return static_cast<std::uint32_t>((std::uint64_t{pixels} + kJpegBlock - 1) / kJpegBlock);
}

// Calls `each(index)` for the blocks `r` touches on a grid `columns` x `rows`.
template <class Each>
void for_blocks(const PixelRect& r, std::uint32_t columns, std::uint32_t rows, Each&& each) {
  if (r.width == 0 || r.height == 0) return;
  const std::uint32_t first_column = r.x / kJpegBlock, first_row = r.y / kJpegBlock;
  // Clamped to the grid's last column, so a rectangle reaching past the picture touches only
  // blocks that exist.
  const auto last_column = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      (std::uint64_t{r.x} + r.width - 1) / kJpegBlock, columns == 0 ? 0 : columns - 1));
  const auto last_row = static_cast<std::uint32_t>(
      std::min<std::uint64_t>((std::uint64_t{r.y} + r.height - 1) / kJpegBlock, rows == 0 ? 0 : rows - 1));
  // A start outside the grid touches nothing; this also covers an empty grid, where the clamps
  // above give 0.
  if (first_column >= columns || first_row >= rows) return;
  for (std::uint32_t row = first_row; row <= last_row; ++row) {
    for (std::uint32_t column = first_column; column <= last_column; ++column)
      each(std::size_t{row} * columns + column);
  }
}

}  // namespace

void RegionHeat::new_picture(std::uint32_t width, std::uint32_t height,
                             std::optional<std::span<const PixelRect>> changed) {
  ++passes_;
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    columns_ = blocks(width);
    rows_ = blocks(height);
    streak_.assign(std::size_t{columns_} * rows_, 0);
  }
  // A picture that changed as a whole is a first one, or one after a size change or a failed capture:
  // nothing to tell what keeps changing.
  if (!changed) {
    std::fill(streak_.begin(), streak_.end(), 0);
    return;
  }
  // Marked first, so a block two rectangles touch counts once.
  constexpr std::uint8_t kMarked = 0x80;
  for (const PixelRect& r : *changed)
    for_blocks(r, columns_, rows_, [&](std::size_t i) { streak_[i] |= kMarked; });
  for (std::uint8_t& s : streak_) {
    // A marked streak of 1 reads 0x81 and becomes 2, or kHotAfter if that is lower; an unmarked
    // block starts over at 0.
    s = (s & kMarked) ? std::min<std::uint8_t>((s & ~kMarked) + 1, kHotAfter) : 0;
  }
}

void RegionHeat::no_change() {
  ++passes_;
  std::fill(streak_.begin(), streak_.end(), 0);
}

bool RegionHeat::is_hot(const PixelRect& region) const {
  bool hot = false;
  for_blocks(region, columns_, rows_, [&](std::size_t i) { hot = hot || streak_[i] >= kHotAfter; });
  return hot;
}

void RoughBlocks::sent(const PixelRect& region, bool rough, std::uint64_t pass, std::uint32_t width,
                       std::uint32_t height) {
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    columns_ = blocks(width);
    rows_ = blocks(height);
    since_.assign(std::size_t{columns_} * rows_, 0);
    rough_ = 0;
  }
  for_blocks(region, columns_, rows_, [&](std::size_t i) {
    if (rough) {
      // rough_ counts the nonzero entries of since_, so it moves only when a block turns rough or
      // stops being so.
      if (since_[i] == 0) ++rough_;
      // One more than the pass, so that 0 can mean "not rough" even for pass 0. Another rough send
      // restarts the wait.
      since_[i] = pass + 1;
    } else if (since_[i] != 0) {
      --rough_;
      since_[i] = 0;
    }
  });
}

void RoughBlocks::clear() {
  std::fill(since_.begin(), since_.end(), 0);
  rough_ = 0;
}

bool RoughBlocks::any_settled(std::uint64_t pass) const {
  if (rough_ == 0) return false;
  // A block sent rough in pass 10 holds 11 and settles once pass + 1 reaches 11 + kSettleAfter,
  // that is kSettleAfter passes later.
  return std::any_of(since_.begin(), since_.end(),
                     [&](std::uint64_t since) { return since != 0 && pass + 1 >= since + kSettleAfter; });
}

std::vector<PixelRect> RoughBlocks::settled(std::uint64_t pass) const {
  std::vector<PixelRect> out;
  if (rough_ == 0) return out;
  const auto is_settled = [&](std::uint64_t since) { return since != 0 && pass + 1 >= since + kSettleAfter; };
  // Runs of settled blocks along each row.
  for (std::uint32_t row = 0; row < rows_; ++row) {
    for (std::uint32_t column = 0; column < columns_;) {
      if (!is_settled(since_[std::size_t{row} * columns_ + column])) {
        ++column;
        continue;
      }
      std::uint32_t end = column;
      while (end < columns_ && is_settled(since_[std::size_t{row} * columns_ + end])) ++end;
      const std::uint32_t x = column * kJpegBlock, y = row * kJpegBlock;
      // The last column and row may be partial blocks, so the rectangle is cut at the picture's
      // edges.
      out.push_back({x, y, std::min(end * kJpegBlock, width_) - x, std::min(y + kJpegBlock, height_) - y});
      column = end;
    }
  }
  return out;
}

}  // namespace velarin::host
