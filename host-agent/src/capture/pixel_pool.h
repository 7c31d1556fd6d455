#pragma once
// Picture buffers kept between captures: the frame distributor hands each frame's buffer back once it
// is encoded, and the next capture converts into it. Without it every picture is a fresh 8 MB
// allocation at 1080p, and when pictures are rare (a window nobody draws in is captured once a
// second) the allocator returns the memory to the system in between, so each one faults its pages
// in anew. Safe from any thread.

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "capture/pixel_buffer.h"

namespace velarin::host {

class PixelPool {
 public:
  // Enough for a capture in progress, a frame waiting to be encoded and one being encoded.
  static constexpr std::size_t kKept = 3;

  // A kept buffer (its size and contents unspecified), or an empty one.
  PixelBuffer take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return {};
    PixelBuffer buffer = std::move(kept_.back());
    kept_.pop_back();
    return buffer;
  }

  void give_back(PixelBuffer buffer) {
    if (buffer.capacity() == 0) return;
    std::lock_guard lock(mutex_);
    if (kept_.size() < kKept) kept_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<PixelBuffer> kept_;
};

}  // namespace velarin::host
