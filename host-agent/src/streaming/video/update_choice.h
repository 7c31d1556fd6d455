#pragma once
// What a collaborator that takes regions is sent of a window's newest picture. Regions while it holds
// a picture they can be drawn onto; a whole frame when it holds none, when what changed since covers
// more than half the window (one JPEG of the whole is then no dearer), or when a refresh is due (regions
// re-encoded at another quality would otherwise stay side by side for as long as nothing draws there).

#include "capture/changed_regions.h"
#include "streaming/video/region_history.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace velarin::host {

struct UpdateChoice {
  enum class Kind {
    up_to_date,  // it holds the newest picture (or one that differs from it nowhere)
    whole,
    regions,
  };
  Kind kind = Kind::whole;
  std::vector<PixelRect> regions;  // with Kind::regions: what changed since the picture it holds
  bool operator==(const UpdateChoice&) const = default;
};

// `held`: the picture version the collaborator holds of the window, if any.
UpdateChoice choose_update(std::optional<std::uint64_t> held, const RegionHistory& history, bool refresh_due);

}  // namespace velarin::host
