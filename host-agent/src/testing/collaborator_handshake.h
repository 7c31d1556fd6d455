#pragma once
// Connecting an in-process collaborator to a streaming manager over loopback, as the session loop
// does over the relay: the peer is added, offered, answered, and candidates go both ways until the
// collaborator's channel is open (at most 10 s). `wishes`: what its answer asks for beyond the stream
// every collaborator gets (an answer's "accepts").

#include <chrono>

#include "streaming/manager.h"
#include "testing/answering_peer.h"
#include "testing/loopback_peers.h"
#include "testing/runtime.h"
#include "velarin/shared/ids.h"

namespace velarin::host::testing {

inline bool connect_collaborator(Runtime& runtime, StreamingManager& manager, const ClientId& id,
                                 AnsweringPeer& peer, PeerWishes wishes = {}) {
  using namespace std::chrono_literals;
  if (!runtime.run(manager.add_peer(id))) return false;
  auto offer = runtime.run(manager.create_offer(id));
  if (!offer) return false;
  auto answer = peer.answer(*offer);
  if (!answer || !runtime.run(manager.set_remote_answer(id, *answer, wishes))) return false;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    for (const auto& c : runtime.run(manager.drain_ice_candidates(id)))
      (void)peer.add_ice_candidate(to_candidate_init(c));
    for (const auto& json : peer.drain_ice_candidates())
      (void)runtime.run(manager.add_ice_candidate(id, json));
    if (peer.wait_for_channel_open(10ms)) return true;
  }
  return peer.wait_for_channel_open(0ms);
}

}  // namespace velarin::host::testing
