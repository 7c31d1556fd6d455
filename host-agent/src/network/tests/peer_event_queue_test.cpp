/*
 * Checks how the queue orders, drops and drains events when ICE candidates share it with state
 * changes. Each test pushes a mix, then reads candidates back through drain_candidates and
 * compares them with the drop count. Candidates are numbered, so the text shows which ones
 * survived and in what order.
 */
#include "network/peer_event_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace velarin::host {
namespace {

PeerEvent candidate(int n) {
  return peer_event::IceCandidate{R"({"candidate":"candidate:)" + std::to_string(n) +
                                  R"(","sdpMid":"0","sdpMLineIndex":0})"};
}

std::string candidate_text(int n) {
  // Must match the candidate value inside the JSON from candidate(n): both give candidate:1 for 1.
  return "candidate:" + std::to_string(n);
}

TEST(PeerEventQueue, DrainYieldsOnlyCandidatesInOrderAndEmptiesTheQueue) {
  PeerEventQueue queue;
  queue.push(peer_event::ConnectionStateChanged{PeerConnectionState::Connecting});
  queue.push(candidate(1));
  queue.push(peer_event::IceConnectionStateChanged{IceConnectionState::Checking});
  // Text that does not parse is skipped, so four IceCandidate events yield three results.
  queue.push(peer_event::IceCandidate{"not json"});
  queue.push(candidate(2));
  queue.push(peer_event::DataChannelOpen{});
  // A Closed event, unlike close(), leaves candidate 3 behind it readable.
  queue.push(peer_event::Closed{});
  queue.push(candidate(3));

  const auto drained = drain_candidates(queue);
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_EQ(drained[0].candidate, candidate_text(1));
  EXPECT_EQ(drained[1].candidate, candidate_text(2));
  EXPECT_EQ(drained[2].candidate, candidate_text(3));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(drain_candidates(queue).empty());
}

TEST(PeerEventQueue, FullQueueGivesUpStateEventsBeforeCandidates) {
  PeerEventQueue queue;
  queue.push(candidate(0));
  for (std::size_t i = 1; i < PeerEventQueue::kCapacity; ++i) {
    queue.push(peer_event::IceConnectionStateChanged{IceConnectionState::Checking});
  }
  ASSERT_EQ(queue.size(), PeerEventQueue::kCapacity);

  // Every further candidate displaces the oldest state event; none is lost while any remain.
  for (int n = 1; n <= 31; ++n) queue.push(candidate(n));
  EXPECT_EQ(queue.size(), PeerEventQueue::kCapacity);
  EXPECT_EQ(queue.dropped_events(), 31u);

  // Now all 32 are candidates: a new event of any kind is the one dropped.
  queue.push(candidate(99));
  queue.push(peer_event::Closed{});
  EXPECT_EQ(queue.dropped_events(), 33u);

  const auto drained = drain_candidates(queue);
  ASSERT_EQ(drained.size(), PeerEventQueue::kCapacity);
  // Numbers 0 to 31 survive in push order; 99 did not displace an older candidate.
  for (int n = 0; n < 32; ++n) EXPECT_EQ(drained[n].candidate, candidate_text(n));
}

TEST(PeerEventQueue, ClosedQueueDropsSilentlyAndYieldsNothing) {
  PeerEventQueue queue;
  queue.push(candidate(1));
  // Candidate 1 is already queued, yet closing makes it unreadable; neither it nor the later push
  // counts as dropped.
  queue.close();
  queue.push(candidate(2));
  EXPECT_TRUE(queue.is_closed());
  EXPECT_FALSE(queue.try_pop());
  EXPECT_TRUE(drain_candidates(queue).empty());
  EXPECT_EQ(queue.dropped_events(), 0u);
}

}  // namespace
}  // namespace velarin::host
