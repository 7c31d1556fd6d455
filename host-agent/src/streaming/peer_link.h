#pragma once
// What the host knows of a collaborator beyond its connection: what it asked for in its answer, and
// the frame acknowledgements that came on its input channel since the frame distributor last looked.
// Acknowledgements arrive on the WebRTC stack's thread, which must never wait on the distributor (the
// distributor waits on the stack while it sends): they are only queued here, under a lock held for a
// push or a swap, and the distributor moves them into the AckWindow it alone uses.

#include "streaming/video/ack_window.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velarin::host {

// Beyond the stream every collaborator gets; each is asked for in the answer's "accepts" list.
struct PeerWishes {
  bool regions = false;  // "regions": changed regions (type 3) instead of whole frames where they do
  bool acks = false;     // "acks": it acknowledges the frames it completes, and is held while they lag
  bool pcm16 = false;    // "pcm16": its sound as 16-bit samples (type 4), half of float32's bytes
  bool operator==(const PeerWishes&) const = default;
};

// The wishes of an answer's "accepts" texts; texts it does not know ask for nothing.
PeerWishes wishes_from(std::span<const std::string> accepts);

class PeerLink {
 public:
  // Acknowledgements kept between two looks; more than this many means the distributor is far
  // behind, and the newest say the most (each covers every frame before it).
  static constexpr std::size_t kMaxQueued = 64;

  void set_wishes(PeerWishes wishes) {
    std::lock_guard lock(mutex_);
    wishes_ = wishes;
  }
  PeerWishes wishes() const {
    std::lock_guard lock(mutex_);
    return wishes_;
  }

  // From the stack's thread.
  void acknowledged(std::uint32_t sequence, AckWindow::Clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (queued_.size() == kMaxQueued) queued_.erase(queued_.begin());
    queued_.emplace_back(sequence, at);
  }

  // The video bytes an acknowledging collaborator's acknowledgements still bound: written by the frame
  // distributor, read without a lock by the audio distributor, whose sound may go past them. (Holding
  // frames back while sound waits was tried and measured worse: a collaborator held longer soon needs a
  // whole frame, which holds the sound up longer still.)
  void set_video_in_flight(std::uint64_t bytes) { video_in_flight_.store(bytes, std::memory_order_relaxed); }
  std::uint64_t video_in_flight() const { return video_in_flight_.load(std::memory_order_relaxed); }

  // From the distributor; `spare` keeps its capacity for the next look.
  void drain_into(AckWindow& window,
                  std::vector<std::pair<std::uint32_t, AckWindow::Clock::time_point>>& spare) {
    spare.clear();
    {
      std::lock_guard lock(mutex_);
      std::swap(spare, queued_);
    }
    for (const auto& [sequence, at] : spare) (void)window.acknowledged(sequence, at);
  }

 private:
  mutable std::mutex mutex_;
  PeerWishes wishes_;
  std::vector<std::pair<std::uint32_t, AckWindow::Clock::time_point>> queued_;
  std::atomic<std::uint64_t> video_in_flight_{0};
};

}  // namespace velarin::host
