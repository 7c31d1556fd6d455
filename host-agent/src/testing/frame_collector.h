#pragma once
// A receiving peer's "frames" channel for tests and benchmarks: every message read and video chunks
// put back together by the streaming room's own reader and reassembler, the complete frames kept with
// the moment they completed. Fed from a peer's message handler (any thread).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "streaming/packets/frame_reassembler.h"
#include "streaming/packets/packet_reader.h"

namespace velarin::host::testing {

struct ReassembledFrame : CompleteFrame {
  std::chrono::system_clock::time_point completed_at;  // when the last chunk arrived
};

class FrameCollector {
 public:
  void on_message(std::span<const std::uint8_t> bytes) {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    ++messages_;
    const MediaPacket packet = read_media_packet(bytes);
    if (const auto* chunk = std::get_if<VideoChunk>(&packet)) {
      if (auto frame = reassembler_.push(*chunk))
        complete_.push_back(ReassembledFrame{std::move(*frame), now});
    } else if (std::holds_alternative<MalformedPacket>(packet)) {
      ++malformed_;
    }
  }

  std::vector<ReassembledFrame> frames() const {
    std::lock_guard lock(mutex_);
    return complete_;
  }
  std::size_t frame_count() const {
    std::lock_guard lock(mutex_);
    return complete_.size();
  }
  std::uint64_t malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
  }
  std::uint64_t messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Frames begun and lost (see FrameReassembler::frames_dropped).
  std::uint64_t abandoned() const {
    std::lock_guard lock(mutex_);
    return reassembler_.frames_dropped();
  }
  // Drops the kept frames (their bytes), keeping the counters; for long runs.
  std::vector<ReassembledFrame> take_frames() {
    std::lock_guard lock(mutex_);
    return std::exchange(complete_, {});
  }

 private:
  mutable std::mutex mutex_;
  FrameReassembler reassembler_;
  std::vector<ReassembledFrame> complete_;
  std::uint64_t messages_ = 0, malformed_ = 0;
};

}  // namespace velarin::host::testing
