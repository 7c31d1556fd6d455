/*
 * Keeps a bounded FIFO of peer events between the stack's callbacks, which push, and the session's
 * thread, which drains. One mutex guards the deque, the drop counter and the closed flag, and is
 * held only for short in-memory work.
 */
#include "network/peer_event_queue.h"

#include <algorithm>

namespace velarin::host {
namespace {

bool is_candidate(const PeerEvent& event) {
  return std::holds_alternative<peer_event::IceCandidate>(event);
}

}  // namespace

void PeerEventQueue::push(PeerEvent event) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (events_.size() >= kCapacity) {
    // Counted once per overflow, whichever event is lost. With 32 queued and a state change among
    // them, the oldest such change goes and the new event is appended; with 32 candidates, the new
    // one goes.
    ++dropped_;
    auto oldest_other =
        std::find_if(events_.begin(), events_.end(), [](const PeerEvent& e) { return !is_candidate(e); });
    if (oldest_other == events_.end()) return;
    events_.erase(oldest_other);
  }
  events_.push_back(std::move(event));
}

std::optional<PeerEvent> PeerEventQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (closed_ || events_.empty()) return std::nullopt;
  // Moved out before pop_front destroys the slot.
  PeerEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void PeerEventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  events_.clear();
}

bool PeerEventQueue::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t PeerEventQueue::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::uint64_t PeerEventQueue::dropped_events() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::vector<IceCandidateData> drain_candidates(PeerEventQueue& queue) {
  std::vector<IceCandidateData> candidates;
  // Bounded by what was queued when the drain began plus what arrives meanwhile; the queue never
  // holds more than kCapacity, and the stack gathers a handful of candidates.
  for (std::size_t taken = 0; taken < 4 * PeerEventQueue::kCapacity; ++taken) {
    auto event = queue.try_pop();
    if (!event) break;
    if (auto* candidate = std::get_if<peer_event::IceCandidate>(&*event)) {
      // A candidate that cannot be parsed is skipped and the drain continues.
      if (auto data = parse_candidate_init(candidate->json)) candidates.push_back(std::move(*data));
    }
  }
  return candidates;
}

}  // namespace velarin::host
