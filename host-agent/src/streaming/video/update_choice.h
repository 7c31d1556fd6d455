#pragma once
// What a collaborator that takes regions is sent of a window's newest picture. Regions while it holds
// a picture they can be drawn onto; a whole frame when it holds none, when what changed since covers
// more than half the window (one JPEG of the whole is then no dearer), or when a refresh is due (regions
// re-encoded at another quality would otherwise stay side by side for as long as nothing draws there).

#include "capture/changed_regions.h"
#include "streaming/video/region_history.h"

#include <cstdint>
#include <optional>
#include <span>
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
  // With Kind::regions: what it holds rough that has settled since, to be sent again at full quality.
  std::vector<PixelRect> settled = {};
  bool operator==(const UpdateChoice&) const = default;
};

// `held`: the picture version the collaborator holds of the window, if any. `settled`: what it holds
// rough that has settled (region_heat.h); what of it lies inside a changed region goes with that region
// instead, and all of it counts towards the half of the window.
UpdateChoice choose_update(std::optional<std::uint64_t> held, const RegionHistory& history, bool refresh_due,
                           std::span<const PixelRect> settled = {});

}  // namespace velarin::host
