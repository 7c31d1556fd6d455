#include "streaming/video/region_history.h"

namespace velarin::host {

namespace {

void add_damage(std::vector<DamageRect>& out, std::span<const PixelRect> rects) {
  for (const PixelRect& r : rects)
    out.push_back({static_cast<std::int32_t>(r.x), static_cast<std::int32_t>(r.y), r.width, r.height});
}

}  // namespace

void RegionHistory::fold_oldest() {
  Entry& first = entries_[0];
  Entry& next = entries_[1];
  // Nothing from before a whole change is known anyway: it goes, and what followed stays known from
  // the picture it made (folded in, it would hide that too, and a collaborator a second behind would
  // be sent whole frames from then on).
  if (first.whole) {
    entries_.pop_front();
    return;
  }
  next.from = first.from;
  if (first.width != next.width || first.height != next.height) {
    next.whole = true;
    next.changed.clear();
  } else if (!next.whole) {
    std::vector<DamageRect> joined;
    add_damage(joined, first.changed);
    add_damage(joined, next.changed);
    next.changed = coarse_regions(joined, next.width, next.height);
  }
  entries_.pop_front();
}

void RegionHistory::add(std::uint64_t version, std::uint32_t width, std::uint32_t height,
                        std::optional<std::span<const PixelRect>> changed) {
  if (!entries_.empty() && entries_.back().version + 1 != version) entries_.clear();
  while (entries_.size() >= kDepth) fold_oldest();
  Entry entry{version, version - 1, width, height, !changed.has_value(), {}};
  if (changed) entry.changed.assign(changed->begin(), changed->end());
  entries_.push_back(std::move(entry));
}

std::optional<std::vector<PixelRect>> RegionHistory::changed_since(std::uint64_t since) const {
  if (entries_.empty() || since > entries_.back().version) return std::nullopt;
  if (since == entries_.back().version) return std::vector<PixelRect>{};
  // Every change after `since` must be here (the first entry says what changed from the picture it
  // counts from).
  if (entries_.front().from > since) return std::nullopt;
  const Entry& newest = entries_.back();
  std::vector<DamageRect> joined;
  for (const Entry& entry : entries_) {
    if (entry.version < since) continue;
    // A folded entry reaching back past `since` holds the sizes of the pictures it covers, `since`'s too.
    if (entry.width != newest.width || entry.height != newest.height) return std::nullopt;
    if (entry.version == since) continue;
    if (entry.whole) return std::nullopt;
    add_damage(joined, entry.changed);
  }
  return coarse_regions(joined, newest.width, newest.height);
}

std::optional<std::uint64_t> RegionHistory::newest() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.back().version;
}

}  // namespace velarin::host
