#pragma once
// The collaborator's side of the frame packets, as a receiver must do it: chunks grouped by frame
// sequence, a frame complete when its last index arrives after all lower ones, a frame abandoned
// when another sequence starts first. Fed from a peer's message handler (any thread).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace velarin::host::testing {

struct ReassembledFrame {
  std::uint32_t sequence = 0;
  std::uint64_t window_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> jpeg;
  std::uint64_t first_chunk_timestamp_ms = 0;          // from the first chunk's header
  std::chrono::system_clock::time_point completed_at;  // when the last chunk arrived
};

class FrameReassembler {
 public:
  void on_message(std::span<const std::uint8_t> bytes) {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    ++messages_;
    if (bytes.empty()) return;
    if (bytes[0] == 2) {
      ++audio_packets_;
      return;
    }
    if (bytes[0] != 1 || bytes.size() < 37) {
      ++malformed_;
      return;
    }
    const auto sequence = static_cast<std::uint32_t>(be(bytes, 1, 4));
    const auto count = static_cast<std::uint16_t>(be(bytes, 5, 2));
    const auto index = static_cast<std::uint16_t>(be(bytes, 7, 2));
    if (!in_progress_ || in_progress_->sequence != sequence) {
      if (in_progress_) ++abandoned_;
      in_progress_.reset();
      if (index != 0) return;  // joined mid-frame: wait for the next one
      in_progress_ = ReassembledFrame{sequence,
                                      be(bytes, 21, 8),
                                      static_cast<std::uint32_t>(be(bytes, 9, 4)),
                                      static_cast<std::uint32_t>(be(bytes, 13, 4)),
                                      {},
                                      be(bytes, 29, 8),
                                      {}};
      in_progress_->jpeg.reserve(be(bytes, 17, 4));
      next_index_ = 0;
    }
    if (index != next_index_) {
      ++abandoned_;
      in_progress_.reset();
      return;
    }
    in_progress_->jpeg.insert(in_progress_->jpeg.end(), bytes.begin() + 37, bytes.end());
    ++next_index_;
    if (index + 1 == count) {
      if (in_progress_->jpeg.size() == be(bytes, 17, 4)) {
        in_progress_->completed_at = now;
        complete_.push_back(std::move(*in_progress_));
      } else {
        ++malformed_;
      }
      in_progress_.reset();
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
  std::uint64_t abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }
  // Drops the kept frames (their bytes), keeping the counters; for long runs.
  std::vector<ReassembledFrame> take_frames() {
    std::lock_guard lock(mutex_);
    return std::exchange(complete_, {});
  }

 private:
  static std::uint64_t be(std::span<const std::uint8_t> b, std::size_t offset, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = (v << 8) | b[offset + i];
    return v;
  }

  mutable std::mutex mutex_;
  std::optional<ReassembledFrame> in_progress_;
  std::uint16_t next_index_ = 0;
  std::vector<ReassembledFrame> complete_;
  std::uint64_t messages_ = 0, audio_packets_ = 0, malformed_ = 0, abandoned_ = 0;
};

}  // namespace velarin::host::testing
