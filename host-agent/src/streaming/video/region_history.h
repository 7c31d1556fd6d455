#pragma once
// What changed between a window's recent pictures. A collaborator that missed some of them (its video
// was held, a chunk was refused) is brought up to date with the regions that changed since the picture
// it holds, taken from the newest picture, instead of a whole frame: on a slow link a whole frame
// would take long enough to make it miss the next ones too.

#include "capture/changed_regions.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace velarin::host {

class RegionHistory {
 public:
  static constexpr std::size_t kDepth = 32;  // pictures remembered

  // Picture `version` (one more than the one before) differs from the previous one in `changed`; absent:
  // in all of it. A version that does not follow the last one starts the history afresh.
  void add(std::uint64_t version, std::uint32_t width, std::uint32_t height,
           std::optional<std::span<const PixelRect>> changed);
  // The regions that changed from picture `since` to the newest, joined on the coarse grid; empty when
  // `since` is the newest. Absent when that is not known: `since` is older than the history or newer
  // than the newest, the size changed, or a picture in between changed as a whole.
  std::optional<std::vector<PixelRect>> changed_since(std::uint64_t since) const;
  std::optional<std::uint64_t> newest() const;
  // The newest picture's size in pixels; 0 with none.
  std::uint64_t newest_area() const {
    return entries_.empty() ? 0 : std::uint64_t{entries_.back().width} * entries_.back().height;
  }
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::uint64_t version;
    std::uint32_t width, height;
    bool whole;
    std::vector<PixelRect> changed;
  };
  std::deque<Entry> entries_;
};

}  // namespace velarin::host
