#include "streaming/video/update_choice.h"

namespace velarin::host {

UpdateChoice choose_update(std::optional<std::uint64_t> held, const RegionHistory& history,
                           bool refresh_due) {
  using Kind = UpdateChoice::Kind;
  if (!held || refresh_due) return {Kind::whole, {}};
  std::optional<std::vector<PixelRect>> changed = history.changed_since(*held);
  if (!changed) return {Kind::whole, {}};
  if (changed->empty()) return {Kind::up_to_date, {}};
  std::uint64_t area = 0;
  for (const PixelRect& r : *changed) area += r.area();
  if (2 * area > history.newest_area()) return {Kind::whole, {}};
  return {Kind::regions, std::move(*changed)};
}

}  // namespace velarin::host
