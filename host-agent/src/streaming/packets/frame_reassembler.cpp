#include "streaming/packets/frame_reassembler.h"

#include <algorithm>

namespace velarin::host {
namespace {
// Reserve at most this much up front; a larger frame grows as its chunks arrive.
constexpr std::size_t kMaxReserve = 16u << 20;
}  // namespace

void FrameReassembler::drop_current() {
  if (state_ == State::collecting) ++frames_dropped_;
  state_ = State::idle;
  buffer_.clear();
}

bool FrameReassembler::same_frame_header(const VideoChunk& c) const {
  return c.count == first_.count && c.width == first_.width && c.height == first_.height &&
         c.jpeg_size == first_.jpeg_size && c.window_id == first_.window_id;
}

void FrameReassembler::start(const VideoChunk& chunk) {
  first_ = chunk;
  first_.payload = {};
  if (chunk.index != 0 || chunk.jpeg_size > max_frame_bytes_) {
    // Its beginning went missing, or it is larger than we keep: the frame is lost, and so are the
    // rest of its chunks.
    ++frames_dropped_;
    state_ = State::discarding;
    return;
  }
  state_ = State::collecting;
  next_index_ = 0;
  buffer_.clear();
  buffer_.reserve(std::min<std::size_t>(chunk.jpeg_size, kMaxReserve));
}

std::optional<CompleteFrame> FrameReassembler::push(const VideoChunk& chunk) {
  if (state_ == State::idle || chunk.sequence != first_.sequence) {
    drop_current();
    start(chunk);
  } else if (state_ == State::discarding) {
    return std::nullopt;
  } else if (chunk.index != next_index_ || !same_frame_header(chunk)) {
    drop_current();
    state_ = State::discarding;
    return std::nullopt;
  }
  if (state_ != State::collecting) return std::nullopt;

  buffer_.insert(buffer_.end(), chunk.payload.begin(), chunk.payload.end());
  next_index_ = static_cast<std::uint16_t>(chunk.index + 1);
  if (chunk.index + 1 != chunk.count) return std::nullopt;

  state_ = State::idle;
  ++frames_complete_;
  CompleteFrame frame{first_.sequence, first_.window_id,   first_.width,
                      first_.height,   std::move(buffer_), first_.timestamp_ms};
  buffer_ = {};
  return frame;
}

}  // namespace velarin::host
