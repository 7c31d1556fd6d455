/*
 * Pins down how candidate JSON becomes an IceCandidateData and which text the connection states
 * print as. A table pairs each input with its expected record, and one loop runs
 * parse_candidate_init over it. Wrongly typed fields cost only themselves, while text that is not
 * JSON yields no record at all.
 */
#include "network/peer_event.h"

#include <gtest/gtest.h>

namespace velarin::host {
namespace {

struct CandidateCase {
  const char* name;
  const char* json;
  // Two levels of absence: nullopt here means the text gave no record, while a nullopt mid or
  // index inside a record means only that field was unusable.
  std::optional<IceCandidateData> expected;
};

// Expected values are in the order candidate, mid, index. A negative index becomes absent instead
// of wrapping, but a large one wraps: 65537 - 65536 = 1.
const CandidateCase kCandidates[] = {
    {"the stack's own form",
     R"({"candidate":"candidate:1 1 udp 2 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"ab"})",
     IceCandidateData{"candidate:1 1 udp 2 127.0.0.1 5000 typ host", "0", 0}},
    {"empty mid is still a mid", R"({"candidate":"c","sdpMid":"","sdpMLineIndex":0})",
     IceCandidateData{"c", "", 0}},
    {"missing mid is absent", R"({"candidate":"c","sdpMLineIndex":3})",
     IceCandidateData{"c", std::nullopt, 3}},
    {"non-string mid is absent", R"({"candidate":"c","sdpMid":7})",
     IceCandidateData{"c", std::nullopt, std::nullopt}},
    {"negative index is absent", R"({"candidate":"c","sdpMLineIndex":-1})",
     IceCandidateData{"c", std::nullopt, std::nullopt}},
    {"fractional index is absent", R"({"candidate":"c","sdpMLineIndex":1.5})",
     IceCandidateData{"c", std::nullopt, std::nullopt}},
    {"float-typed whole index is absent", R"({"candidate":"c","sdpMLineIndex":1.0})",
     IceCandidateData{"c", std::nullopt, std::nullopt}},
    {"textual index is absent", R"({"candidate":"c","sdpMLineIndex":"0"})",
     IceCandidateData{"c", std::nullopt, std::nullopt}},
    {"index kept modulo 65536", R"({"candidate":"c","sdpMLineIndex":65537})",
     IceCandidateData{"c", std::nullopt, 1}},
    {"missing candidate is empty", R"({"sdpMid":"0"})", IceCandidateData{"", "0", std::nullopt}},
    {"non-string candidate is empty", R"({"candidate":null,"sdpMid":"0"})",
     IceCandidateData{"", "0", std::nullopt}},
    {"JSON that is not an object gives an empty record", "[1,2]", IceCandidateData{}},
    {"text that is not JSON is skipped", "{\"candidate\":", std::nullopt},
    {"empty text is skipped", "", std::nullopt},
};

TEST(CandidateInit, ReadsKeysByTheirTypes) {
  for (const auto& c : kCandidates) {
    // EXPECT_EQ lets the loop go on after a mismatch, and the case name tells which row failed.
    EXPECT_EQ(parse_candidate_init(c.json), c.expected) << c.name;
  }
}

// The comparison is exact, case included, and both enums go through state_name.
TEST(StateNames, AreTheNamesTheLogPrints) {
  EXPECT_EQ(state_name(PeerConnectionState::Unspecified), "Unspecified");
  EXPECT_EQ(state_name(PeerConnectionState::Connected), "Connected");
  EXPECT_EQ(state_name(PeerConnectionState::Disconnected), "Disconnected");
  EXPECT_EQ(state_name(PeerConnectionState::Closed), "Closed");
  EXPECT_EQ(state_name(IceConnectionState::Checking), "Checking");
  EXPECT_EQ(state_name(IceConnectionState::Completed), "Completed");
  EXPECT_EQ(state_name(IceConnectionState::Failed), "Failed");
}

}  // namespace
}  // namespace velarin::host
