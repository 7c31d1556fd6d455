/*
 * Settles early on a whole frame when there is no usable base, then weighs the changed regions,
 * plus the settled ones not already covered by them, against the window's area.
 */
#include "streaming/video/update_choice.h"

#include <algorithm>

namespace velarin::host {

namespace {

// Shared edges count as inside. The sums are widened to 64 bits so that a position plus a size
// cannot wrap and pass as small.
bool inside(const PixelRect& inner, const PixelRect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         std::uint64_t{inner.x} + inner.width <= std::uint64_t{outer.x} + outer.width &&
         std::uint64_t{inner.y} + inner.height <= std::uint64_t{outer.y} + outer.height;
}

}  // namespace

UpdateChoice choose_update(std::optional<std::uint64_t> held, const RegionHistory& history, bool refresh_due,
                           std::span<const PixelRect> settled) {
  using Kind = UpdateChoice::Kind;
  if (!held || refresh_due) return {Kind::whole, {}};
  std::optional<std::vector<PixelRect>> changed = history.changed_since(*held);
  if (!changed) return {Kind::whole, {}};
  std::vector<PixelRect> again;
  for (const PixelRect& s : settled) {
    // Each changed region is tested alone, so a settled one straddling two of them is still sent
    // again.
    if (std::none_of(changed->begin(), changed->end(), [&](const PixelRect& c) { return inside(s, c); }))
      again.push_back(s);
  }
  if (changed->empty() && again.empty()) return {Kind::up_to_date, {}};
  std::uint64_t area = 0;
  for (const PixelRect& r : *changed) area += r.area();
  for (const PixelRect& r : again) area += r.area();
  if (2 * area > history.newest_area()) return {Kind::whole, {}};
  return {Kind::regions, std::move(*changed), std::move(again)};
}

}  // namespace velarin::host
