/*
 * Calls the report functions directly, without a real connection, and checks their two outputs:
 * the log lines caught by an EventRecorder and the events left in a PeerEventQueue. Both are
 * compared in full and in order, so an extra line or event fails a test just as a missing one
 * does.
 */
#include "network/detail/peer_callbacks.h"
#include "events/tests/event_recorder.h"

#include <gtest/gtest.h>

#include <vector>

namespace velarin::host {
namespace {

struct Collected : testing::EventRecorder {
  Collected() : EventRecorder("velarin_host::network::peer") {}
};

// Pops until the queue is empty, so the size of the result also shows that nothing more was
// queued.
std::vector<PeerEvent> take_all(PeerEventQueue& queue) {
  std::vector<PeerEvent> events;
  while (auto e = queue.try_pop()) events.push_back(std::move(*e));
  return events;
}

struct StateCase {
  PeerConnectionState state;
  const char* line;
  // True where a Closed event must follow the state change, making two events instead of one.
  bool queues_closed;
};

const StateCase kStates[] = {
    {PeerConnectionState::New, "INFO Peer connection state: New", false},
    {PeerConnectionState::Connecting, "INFO Peer connection state: Connecting", false},
    {PeerConnectionState::Connected, "INFO Peer connection state: Connected", false},
    {PeerConnectionState::Disconnected, "INFO Peer connection state: Disconnected", false},
    {PeerConnectionState::Failed, "INFO Peer connection state: Failed", true},
    {PeerConnectionState::Closed, "INFO Peer connection state: Closed", true},
};

TEST(PeerCallbacks, ConnectionStateLogsAndQueuesClosedOnlyForFailedAndClosed) {
  for (const auto& c : kStates) {
    // Log and queue are new for each state, so nothing carries over from the previous case.
    Collected log;
    PeerEventQueue queue;
    report_connection_state(queue, c.state);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    auto events = take_all(queue);
    // Must be fatal: the lines below index into events.
    ASSERT_EQ(events.size(), c.queues_closed ? 2u : 1u) << c.line;
    auto* changed = std::get_if<peer_event::ConnectionStateChanged>(&events[0]);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->state, c.state);
    if (c.queues_closed) {
      EXPECT_TRUE(std::holds_alternative<peer_event::Closed>(events[1]));
    }
  }
}

TEST(PeerCallbacks, IceStateChannelAndCandidateReports) {
  Collected log;
  PeerEventQueue queue;
  report_ice_connection_state(queue, IceConnectionState::Checking);
  report_local_candidate(queue, R"({"candidate":"candidate:1"})");
  report_channel_open(queue);
  report_channel_error("SCTP failure");
  // Four reports give three lines, because the local candidate is queued but not logged.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "DEBUG ICE connection state: Checking",
                             "INFO Data channel opened",
                             "ERROR Data channel error: SCTP failure",
                         }));
  auto events = take_all(queue);
  ASSERT_EQ(events.size(), 3u);  // the error queues nothing
  EXPECT_EQ(std::get<peer_event::IceConnectionStateChanged>(events[0]).state, IceConnectionState::Checking);
  EXPECT_EQ(std::get<peer_event::IceCandidate>(events[1]).json, R"({"candidate":"candidate:1"})");
  EXPECT_TRUE(std::holds_alternative<peer_event::DataChannelOpen>(events[2]));
}

}  // namespace
}  // namespace velarin::host
