/*
 * Checks how a peer's list of accepted texts becomes a set of wishes, and that acknowledgements
 * handed to the link change the send window only once it is drained. Instants are counted from a
 * fixed start, so nothing sleeps.
 */
#include "streaming/peer_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velarin::host {
namespace {

using namespace std::chrono_literals;

TEST(WishesFrom, WhatAnAnswerAsksFor) {
  struct Case {
    const char* what;
    std::vector<std::string> accepts;
    PeerWishes expected;
  };
  // Expected flags stand in the order regions, acks, 16-bit sound; those left out keep their
  // defaults.
  const Case cases[] = {
      {"nothing: today's stream", {}, {}},
      {"both", {"regions", "acks"}, {true, true}},
      {"regions alone", {"regions"}, {true, false}},
      {"16-bit sound alone", {"pcm16"}, {false, false, true}},
      {"all three", {"pcm16", "regions", "acks"}, {true, true, true}},
      {"unknown texts are passed over", {"video/h264", "acks"}, {false, true}},
      {"spelling is exact", {"Regions", "ACKS", "PCM16", "pcm"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(wishes_from(c.accepts), c.expected) << c.what;
}

TEST(PeerLink, AcknowledgementsWaitForTheDistributorAndTheNewestAreKept) {
  PeerLink link;
  AckWindow window;
  const AckWindow::Clock::time_point start{};
  for (std::uint32_t sequence = 1; sequence <= 3; ++sequence) window.sent(sequence, 1000, start);
  link.acknowledged(2, start + 5ms);
  EXPECT_EQ(window.frames_in_flight(), 3u) << "nothing reaches the window before the distributor looks";
  std::vector<std::pair<std::uint32_t, AckWindow::Clock::time_point>> spare;
  link.drain_into(window, spare);
  // Acknowledging 2 also clears 1, so only frame 3 stays in flight.
  EXPECT_EQ(window.frames_in_flight(), 1u);

  // Numbers from 1000 up were never sent, so the window ignores them; they only overfill the queue
  // before the one that matters, 3, arrives last.
  for (std::uint32_t i = 0; i < PeerLink::kMaxQueued + 10; ++i) link.acknowledged(1000 + i, start + 6ms);
  link.acknowledged(3, start + 7ms);
  link.drain_into(window, spare);
  EXPECT_EQ(window.frames_in_flight(), 0u) << "the newest acknowledgement survived the overflow";
  EXPECT_EQ(spare.size(), PeerLink::kMaxQueued);
}

}  // namespace
}  // namespace velarin::host
