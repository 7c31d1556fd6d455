#include "streaming/video/region_history.h"

namespace velarin::host {

void RegionHistory::add(std::uint64_t version, std::uint32_t width, std::uint32_t height,
                        std::optional<std::span<const PixelRect>> changed) {
  if (!entries_.empty() && entries_.back().version + 1 != version) entries_.clear();
  Entry entry{version, width, height, !changed.has_value(), {}};
  if (changed) entry.changed.assign(changed->begin(), changed->end());
  entries_.push_back(std::move(entry));
  while (entries_.size() > kDepth) entries_.pop_front();
}

std::optional<std::vector<PixelRect>> RegionHistory::changed_since(std::uint64_t since) const {
  if (entries_.empty() || since > entries_.back().version) return std::nullopt;
  if (since == entries_.back().version) return std::vector<PixelRect>{};
  // Every picture after `since` must be here (the first one's entry says how it differs from `since`).
  if (entries_.front().version > since + 1) return std::nullopt;
  const Entry& newest = entries_.back();
  std::vector<DamageRect> joined;
  for (const Entry& entry : entries_) {
    if (entry.version < since) continue;
    if (entry.width != newest.width || entry.height != newest.height) return std::nullopt;
    if (entry.version == since) continue;
    if (entry.whole) return std::nullopt;
    for (const PixelRect& r : entry.changed) {
      joined.push_back({static_cast<std::int32_t>(r.x), static_cast<std::int32_t>(r.y), r.width, r.height});
    }
  }
  return coarse_regions(joined, newest.width, newest.height);
}

std::optional<std::uint64_t> RegionHistory::newest() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.back().version;
}

}  // namespace velarin::host
