/*
 * Collects region chunks into whole passes, one pass at a time. push checks each chunk against the
 * last one taken through continues, and calls drop when the order breaks or the size limit is
 * passed. The key of a lost pass stays in discarding_, so its remaining chunks are ignored without
 * being counted again.
 */
#include "collaborator/region_assembler.h"

namespace velarin::collaborator {

void RegionAssembler::drop() {
  if (pass_) {
    ++dropped_;
    discarding_ = std::pair(pass_->sequence, pass_->window_id);
  }
  pass_.reset();
  bytes_ = 0;
}

// The chunk after `last_` in the same pass: the next chunk of the same region, or the first chunk of
// the next region.
bool RegionAssembler::continues(const host::RegionChunk& c) const {
  const host::RegionChunk& l = last_;
  if (c.chunk.sequence != l.chunk.sequence || c.chunk.window_id != l.chunk.window_id ||
      c.base_sequence != l.base_sequence || c.region_count != l.region_count ||
      c.chunk.width != l.chunk.width || c.chunk.height != l.chunk.height)
    return false;
  const bool region_done = l.chunk.index + 1 == l.chunk.count;
  if (!region_done) {
    return c.region_index == l.region_index && c.chunk.index == l.chunk.index + 1 &&
           c.chunk.count == l.chunk.count && c.x == l.x && c.y == l.y && c.width == l.width &&
           c.height == l.height && c.chunk.jpeg_size == l.chunk.jpeg_size;
  }
  // After chunk 1 of 2 in region 0, the expected chunk is region 1, chunk 0. Position and size are
  // not compared, as a new region brings its own.
  return c.region_index == l.region_index + 1 && c.chunk.index == 0;
}

std::optional<RegionPass> RegionAssembler::push(const host::RegionChunk& c) {
  if (pass_ && !continues(c)) drop();
  if (!pass_) {
    const auto key = std::pair(c.chunk.sequence, c.chunk.window_id);
    if (discarding_ == key) return std::nullopt;  // the rest of a pass already lost
    if (c.region_index != 0 || c.chunk.index != 0) {
      ++dropped_;  // the start of this pass was lost
      discarding_ = key;
      return std::nullopt;
    }
    discarding_.reset();
    pass_ =
        RegionPass{c.chunk.window_id,   c.chunk.sequence, c.base_sequence, c.chunk.width, c.chunk.height, {},
                   c.chunk.timestamp_ms};
  }
  if (c.chunk.index == 0) pass_->regions.push_back({c.x, c.y, c.width, c.height, {}});
  bytes_ += c.chunk.payload.size();
  if (bytes_ > kMaxPassBytes) {
    // Checked before the payload is appended, so the stored data never exceeds the limit.
    drop();
    return std::nullopt;
  }
  auto& jpeg = pass_->regions.back().jpeg;
  jpeg.insert(jpeg.end(), c.chunk.payload.begin(), c.chunk.payload.end());
  last_ = c;
  // continues compares header fields only, so the payload need not be held.
  last_.chunk.payload = {};
  if (c.chunk.index + 1 != c.chunk.count || c.region_index + 1 != c.region_count) return std::nullopt;
  for (const RegionImage& region : pass_->regions) {
    if (region.jpeg.empty()) {
      drop();
      return std::nullopt;
    }
  }
  ++complete_;
  std::optional<RegionPass> done = std::move(pass_);
  // Moving from an optional leaves it engaged, and push would take the emptied pass for one in
  // progress.
  pass_.reset();
  bytes_ = 0;
  return done;
}

}  // namespace velarin::collaborator
