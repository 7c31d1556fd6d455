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
    ASSERT_EQ(payload.ok(), c.payload != nullptr);
    if (c.payload) {
      EXPECT_EQ(payload->dump(), c.payload);
    }
  }
}

TEST(RelayPayloads, HostCandidatesBecomeCandidateInitText) {
  struct Case {
    const char* name;
    const char* payload;
    const char* init;  // nullptr: refused
  };
  const Case cases[] = {
      {"text mid and number index",
       R"({"candidate":"candidate:1","sdp_mid":"0","sdp_mline_index":0,"type":"IceCandidate"})",
       R"({"candidate":"candidate:1","sdpMLineIndex":0,"sdpMid":"0"})"},
      {"null mid and index",
       R"({"candidate":"candidate:1","sdp_mid":null,"sdp_mline_index":null,"type":"IceCandidate"})",
       R"({"candidate":"candidate:1","sdpMLineIndex":null,"sdpMid":null})"},
      {"camelCase keys are not ours",
       R"({"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0,"type":"IceCandidate"})",
       R"({"candidate":"candidate:1","sdpMLineIndex":null,"sdpMid":null})"},
      {"negative or fractional index", R"({"candidate":"c","sdp_mid":5,"sdp_mline_index":-1})",
       R"({"candidate":"c","sdpMLineIndex":null,"sdpMid":null})"},
      {"fractional index", R"({"candidate":"c","sdp_mline_index":0.5})",
       R"({"candidate":"c","sdpMLineIndex":null,"sdpMid":null})"},
      {"index beyond 16 bits", R"({"candidate":"c","sdp_mline_index":65536})",
       R"({"candidate":"c","sdpMLineIndex":null,"sdpMid":null})"},
      {"no candidate", R"({"sdp_mid":"0","type":"IceCandidate"})", nullptr},
      {"candidate not text", R"({"candidate":7,"type":"IceCandidate"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto init = candidate_init_json(json::parse(c.payload));
    ASSERT_EQ(init.ok(), c.init != nullptr);
    if (c.init) {
      EXPECT_EQ(*init, c.init);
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
    const json payload = input_payload(event);
    EXPECT_EQ(payload.dump().rfind(R"({"event":{)", 0), 0u);
    EXPECT_EQ(payload.at("type"), "input");
    auto read = parse_input_event(payload.at("event"));
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(*read, event);
  }
}

TEST(RelayPayloads, HostPayloadsAreDispatchedOnTheExactType) {
  using Kind = HostPayload::Kind;
  struct Case {
    const char* payload;
    Kind kind;
  };
  const Case cases[] = {
      {R"({"sdp":"v=0","type":"Offer"})", Kind::offer},
      {R"({"sdp":"v=0","type":"offer"})", Kind::unknown},
      {R"({"type":"Offer"})", Kind::unknown},
      {R"({"candidate":"c","type":"IceCandidate"})", Kind::ice_candidate},
      {R"({"permission":"interact","type":"PermissionGranted"})", Kind::permission_granted},
      {R"({"permission":"observe","type":"PermissionChanged"})", Kind::permission_changed},
      {R"({"permission":3,"type":"PermissionChanged"})", Kind::unknown},
      {R"({"type":"PermissionDenied"})", Kind::permission_denied},
      {R"({"is_driver":true,"type":"DriverStatus"})", Kind::driver_status},
      {R"({"is_driver":"true","type":"DriverStatus"})", Kind::unknown},
      {R"({"type":7})", Kind::unknown},
      {R"(["Offer"])", Kind::unknown},
      {R"("Offer")", Kind::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(read_host_payload(json::parse(c.payload)).kind, c.kind);
  }
  const auto granted =
      read_host_payload(json::parse(R"({"permission":"mix_control","type":"PermissionGranted"})"));
  EXPECT_EQ(granted.permission, "mix_control");
  EXPECT_EQ(read_host_payload(json::parse(R"({"is_driver":false,"type":"DriverStatus"})")).is_driver, false);
}

}  // namespace
}  // namespace velarin::collaborator
