/*
 * Turns each connection callback into a log line, a queued event or both, so the queue's consumer
 * sees changes in the order they were reported.
 */
#include "network/detail/peer_callbacks.h"

#include "events/events.h"

namespace velarin::host {
namespace {

const EventSource log{"velarin_host::network::peer"};

}  // namespace

void report_local_candidate(PeerEventQueue& events, std::string candidate_init_json) {
  events.push(peer_event::IceCandidate{std::move(candidate_init_json)});
}

void report_connection_state(PeerEventQueue& events, PeerConnectionState state) {
  log.info("Peer connection state: {}", state_name(state));
  events.push(peer_event::ConnectionStateChanged{state});
  // The state change is already queued, so Closed comes second: Failed yields two events, other
  // states except Closed yield one.
  if (state == PeerConnectionState::Failed || state == PeerConnectionState::Closed)
    events.push(peer_event::Closed{});
}

// No ICE state queues Closed; only the connection state does that.
void report_ice_connection_state(PeerEventQueue& events, IceConnectionState state) {
  log.debug("ICE connection state: {}", state_name(state));
  events.push(peer_event::IceConnectionStateChanged{state});
}

void report_channel_open(PeerEventQueue& events) {
  log.info("Data channel opened");
  events.push(peer_event::DataChannelOpen{});
}

void report_channel_error(const std::string& error) {
  log.error("Data channel error: {}", error);
}

}  // namespace velarin::host
