#pragma once
// Regions that change on every pass (level meters, a playhead, a running clock) are most of what a
// workstation's picture costs, and detail replaced 30 times a second is not seen anyway: while they
// keep changing they go to collaborators at the rough quality, as a window changing as a whole does.
// What was sent rough is sent once more at full quality when it settles: once it has not been sent
// rough again for a few passes. Kept on JPEG's 16-px blocks, the grid the regions lie on.

#include "capture/changed_regions.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velarin::host {

// A region of a pass and the quality it goes at.
struct PassRegion {
  PixelRect rect;
  bool rough = false;
  bool operator==(const PassRegion&) const = default;
};

// How long each block of one window has kept changing, pass by pass.
class RegionHeat {
 public:
  // A block changed in this many pictures in a row, the newest included, keeps changing.
  static constexpr std::uint8_t kHotAfter = 2;

  // A new picture, `changed` as the capture reported it (absent: all of it). A new size starts afresh.
  void new_picture(std::uint32_t width, std::uint32_t height,
                   std::optional<std::span<const PixelRect>> changed);
  // A pass in which nothing was drawn.
  void no_change();
  // Whether any block of `region` keeps changing.
  bool is_hot(const PixelRect& region) const;
  // Passes so far, with or without a picture: the clock settling is counted on.
  std::uint64_t passes() const { return passes_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  std::uint32_t width_ = 0, height_ = 0, columns_ = 0, rows_ = 0;
  std::uint64_t passes_ = 0;
  std::vector<std::uint8_t> streak_;  // pictures in a row each block changed in, up to kHotAfter
};

// The blocks of one window a collaborator holds at the rough quality, and the pass each was last sent
// rough in.
class RoughBlocks {
 public:
  // Passes a rough block is not sent rough again before it counts as settled.
  static constexpr std::uint64_t kSettleAfter = 3;

  // `region` was sent at pass `pass`, rough or at full quality. Blocks outside `width` x `height` are
  // ignored; a size other than the last one's starts afresh.
  void sent(const PixelRect& region, bool rough, std::uint64_t pass, std::uint32_t width,
            std::uint32_t height);
  // A whole picture at full quality (or none known): nothing is held rough.
  void clear();
  bool any() const { return rough_ > 0; }
  // Whether a block held rough has settled by `pass`.
  bool any_settled(std::uint64_t pass) const;
  // The settled blocks, as rectangles in the window (one per block).
  std::vector<PixelRect> settled(std::uint64_t pass) const;

 private:
  std::uint32_t width_ = 0, height_ = 0, columns_ = 0, rows_ = 0;
  std::size_t rough_ = 0;             // blocks held rough
  std::vector<std::uint64_t> since_;  // per block: the pass it was last sent rough in, plus one; 0: full
};

}  // namespace velarin::host
