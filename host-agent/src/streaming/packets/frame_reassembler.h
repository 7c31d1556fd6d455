#pragma once
// Puts JPEG frames back together from video chunks, as a collaborator must. The channel is ordered and
// the host sends a frame's chunks in index order and never resends, so one frame is in progress at a
// time: a frame completes with its last index after all lower ones, and anything else means it is lost.
// Each chunk is appended once (linear in the bytes received), and no frame above the size limit is
// collected, so a hostile header cannot make it hold more than that.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "streaming/packets/packet_reader.h"

namespace velarin::host {

struct CompleteFrame {
  std::uint32_t sequence = 0;
  std::uint64_t window_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> jpeg;
  std::uint64_t timestamp_ms = 0;  // from the first chunk's header
};

class FrameReassembler {
 public:
  static constexpr std::size_t kDefaultMaxFrameBytes = 64u << 20;

  explicit FrameReassembler(std::size_t max_frame_bytes = kDefaultMaxFrameBytes)
      : max_frame_bytes_(max_frame_bytes) {}

  // Returns the frame this chunk completes, if any.
  std::optional<CompleteFrame> push(const VideoChunk& chunk);

  std::uint64_t frames_complete() const { return frames_complete_; }
  // Frames that can no longer complete: a chunk missing or out of order, a header that changed
  // within the frame, a new sequence arriving first, or a size above the limit. Each counts once.
  std::uint64_t frames_dropped() const { return frames_dropped_; }
  bool in_progress() const { return state_ == State::collecting; }

 private:
  enum class State { idle, collecting, discarding };
  void drop_current();
  void start(const VideoChunk& chunk);
  bool same_frame_header(const VideoChunk& chunk) const;

  std::size_t max_frame_bytes_;
  State state_ = State::idle;
  VideoChunk first_;  // header of the frame in progress (payload not kept)
  std::uint16_t next_index_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t frames_complete_ = 0;
  std::uint64_t frames_dropped_ = 0;
};

}  // namespace velarin::host
