#pragma once
// Private to the network module. What a peer connection's stack callbacks do: log the fixed lines and queue
// the events. Kept apart from the stack so the rules are checked without a connection. Each runs on the
// stack's signaling thread and never waits.

#include "network/peer_event.h"
#include "network/peer_event_queue.h"

#include <string>

namespace velarin::host {

void report_local_candidate(PeerEventQueue& events, std::string candidate_init_json);
// Failed and Closed also queue Closed, right after the state change.
void report_connection_state(PeerEventQueue& events, PeerConnectionState state);
void report_ice_connection_state(PeerEventQueue& events, IceConnectionState state);
void report_channel_open(PeerEventQueue& events);
// Logged only; nothing is queued.
void report_channel_error(const std::string& error);

}  // namespace velarin::host
