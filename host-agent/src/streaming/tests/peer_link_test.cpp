#include "streaming/peer_link.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace velarin::host {
namespace {

using namespace std::chrono_literals;

TEST(ReadAccepts, WhatAnAnswerAsksFor) {
  struct Case {
    const char* what;
    std::string answer;
    PeerWishes expected;
  };
  const Case cases[] = {
      {"no key: today's stream", R"({"sdp":"v=0","type":"Answer"})", {}},
      {"both", R"({"accepts":["regions","acks"],"sdp":"v=0","type":"Answer"})", {true, true}},
      {"regions alone", R"({"accepts":["regions"],"type":"Answer"})", {true, false}},
      {"unknown texts and other values are passed over",
       R"({"accepts":["video/h264",7,null,"acks"]})",
       {false, true}},
      {"spelling is exact", R"({"accepts":["Regions","ACKS"]})", {}},
      {"not a list", R"({"accepts":"regions"})", {}},
      {"an empty list", R"({"accepts":[]})", {}},
      {"not an object", R"(["regions"])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_accepts(nlohmann::json::parse(c.answer)), c.expected) << c.what;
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
  EXPECT_EQ(window.frames_in_flight(), 1u);

  for (std::uint32_t i = 0; i < PeerLink::kMaxQueued + 10; ++i) link.acknowledged(1000 + i, start + 6ms);
  link.acknowledged(3, start + 7ms);
  link.drain_into(window, spare);
  EXPECT_EQ(window.frames_in_flight(), 0u) << "the newest acknowledgement survived the overflow";
  EXPECT_EQ(spare.size(), PeerLink::kMaxQueued);
}

}  // namespace
}  // namespace velarin::host
