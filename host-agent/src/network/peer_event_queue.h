#pragma once
// Each peer connection's bounded event queue (32 events). The stack's callbacks push from its
// signaling thread, so a push never waits: the host session drains the queue only during its
// candidate polling window, and a callback that waited for room afterwards would stall every
// connection of the factory. When the queue is full:
//   - the oldest event that is not a candidate is discarded to make room (the drain discards
//     those anyway; only candidates are ever read);
//   - if all queued events are candidates, the new event is dropped instead, so candidates that
//     the collaborator may still need are never replaced by later ones.
// Both cases count as dropped_events(). After close() every push is dropped silently (not counted).

#include "network/peer_event.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace velarin::host {

class PeerEventQueue {
 public:
  static constexpr std::size_t kCapacity = 32;

  // Never blocks. Safe from any thread.
  void push(PeerEvent event);
  // Takes one event without waiting; nullopt when empty or closed.
  std::optional<PeerEvent> try_pop();
  void close();
  bool is_closed() const;
  std::size_t size() const;
  std::uint64_t dropped_events() const;

 private:
  mutable std::mutex mutex_;
  std::deque<PeerEvent> events_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

// Takes every queued event without waiting and returns the candidates among them, in arrival
// order; other events and candidates whose text is not JSON are discarded.
std::vector<IceCandidateData> drain_candidates(PeerEventQueue& queue);

}  // namespace velarin::host
