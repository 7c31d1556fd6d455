#pragma once
// Picture buffers kept between captures: the frame distributor hands each frame's buffer back once it
// is encoded, and the next capture converts into it. Without it every picture is a fresh 8 MB
// allocation at 1080p, and when pictures are rare (a window nobody draws in is captured once a
// second) the allocator returns the memory to the system in between, so each one faults its pages
// in anew. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "capture/pixel_buffer.h"

namespace velarin::host {

class PixelPool {
 public:
  // Enough for a capture in progress, a frame waiting to be encoded and one being encoded.
  static constexpr std::size_t kKept = 3;

  struct Kept {
    PixelBuffer buffer;
    std::uint64_t window = 0;
    std::uint64_t picture = 0;  // 0: no picture known
  };

  // The kept buffer holding `window`'s newest picture, else any kept buffer (its size and contents
  // unspecified, no picture named), or an empty one.
  Kept take(std::uint64_t window = 0) {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return {};
    auto chosen = kept_.end() - 1;
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->picture != 0 && it->window == window &&
          (chosen->window != window || it->picture > chosen->picture))
        chosen = it;
    }
    Kept kept = std::move(*chosen);
    kept_.erase(chosen);
    if (kept.window != window) kept.picture = 0;
    return kept;
  }

  // `picture` of `window` is what the buffer holds (0: nothing known).
  void give_back(PixelBuffer buffer, std::uint64_t window = 0, std::uint64_t picture = 0) {
    if (buffer.capacity() == 0) return;
    std::lock_guard lock(mutex_);
    if (kept_.size() < kKept) kept_.push_back({std::move(buffer), window, picture});
  }

 private:
  std::mutex mutex_;
  std::vector<Kept> kept_;
};

}  // namespace velarin::host
