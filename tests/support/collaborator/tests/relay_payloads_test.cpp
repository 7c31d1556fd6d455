/*
 * Checks the JSON a collaborator sends through the relay: its answer, its ICE candidates and its
 * input events. Most checks compare the dumped text, so key order and explicit nulls matter as
 * well as the values.
 */
#include "collaborator/relay_payloads.h"

#include <gtest/gtest.h>

namespace velarin::collaborator {
namespace {
using nlohmann::json;

TEST(RelayPayloads, AnswerIsWrittenSdpFirst) {
  EXPECT_EQ(answer_payload("v=0\r\n").dump(), R"({"sdp":"v=0\r\n","type":"Answer"})");
}

TEST(RelayPayloads, OwnCandidatesTravelWithSnakeCaseKeys) {
  struct Case {
    const char* name;
    const char* init;
    const char* payload;  // nullptr: refused
  };
  // A missing mid or index and one given as null both come out as null, never as a left-out key.
  // The candidate text is required, and input that is not JSON is an error result.
  const Case cases[] = {
      {"mid and index",
       R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0})",
       R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host","sdp_mid":"0","sdp_mline_index":0,"type":"IceCandidate"})"},
      {"absent mid and index", R"({"candidate":"candidate:2"})",
       R"({"candidate":"candidate:2","sdp_mid":null,"sdp_mline_index":null,"type":"IceCandidate"})"},
      {"null mid and index", R"({"candidate":"candidate:3","sdpMid":null,"sdpMLineIndex":null})",
       R"({"candidate":"candidate:3","sdp_mid":null,"sdp_mline_index":null,"type":"IceCandidate"})"},
      {"no candidate text", R"({"sdpMid":"0"})", nullptr},
      {"not JSON", "candidate:1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = candidate_payload(c.init);
    // Stops here on a mismatch, so the payload is read only when there is one.
    ASSERT_EQ(payload.ok(), c.payload != nullptr);
    if (c.payload) {
      EXPECT_EQ(payload->dump(), c.payload);
    }
  }
}

TEST(RelayPayloads, InputPayloadCarriesAnEventTheHostReads) {
  const InputEvent events[] = {
      MouseDown{12.5, 30, MouseButton::Left},
      Scroll{0, -3, 4, 5},
      KeyDown{0, Modifiers{true, false, false, true}},
  };
  for (const auto& event : events) {
    SCOPED_TRACE(debug(event));
    // Wraps the event as it would be sent, then reads it back with parse_input_event; equality at
    // the end shows that no field was lost on the way.
    const json payload = relay::to_json(relay::FromCollaborator{input_payload(event)});
    // Finding the prefix at position 0 means "event" is written before "type".
    EXPECT_EQ(payload.dump().rfind(R"({"event":{)", 0), 0u);
    EXPECT_EQ(payload.at("type"), "input");
    auto read = parse_input_event(payload.at("event"));
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(*read, event);
  }
}

}  // namespace
}  // namespace velarin::collaborator
