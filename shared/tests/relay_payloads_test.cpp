/*
 * Fixes the JSON form of the payloads relayed between host and collaborator with tables of literal
 * texts. The first test writes typed payloads and reads the host's ones back, the second feeds
 * parsed JSON to the two readers, one for each direction, and the third follows a candidate from
 * relayed payload to init text. The readers' results tell an unknown type from a known one with
 * unusable fields.
 */
#include "velarin/shared/relay_payloads.h"

#include <gtest/gtest.h>

namespace velarin::relay {
namespace {

using nlohmann::json;

// Byte order puts sdp_mid before sdp_mline_index, since they first differ at i (0x69) against l
// (0x6C), and it puts type last in the host payloads here.
TEST(RelayPayloads, WrittenCompactWithKeysInByteOrder) {
  struct Case {
    const char* name;
    FromHost payload;
    const char* text;
  };
  // The Offer literal holds real CR and LF characters while its raw string holds their JSON
  // escapes, so the first case covers escaping too. A candidate's absent mid and index are written
  // as null.
  const Case from_host[] = {
      {"offer", Offer{"v=0\r\n"}, R"({"sdp":"v=0\r\n","type":"Offer"})"},
      {"candidate with mid and index", IceCandidate{"candidate:1", "0", 0},
       R"({"candidate":"candidate:1","sdp_mid":"0","sdp_mline_index":0,"type":"IceCandidate"})"},
      {"candidate without", IceCandidate{"candidate:2", std::nullopt, std::nullopt},
       R"({"candidate":"candidate:2","sdp_mid":null,"sdp_mline_index":null,"type":"IceCandidate"})"},
      {"granted", PermissionGranted{PermissionLevel::Interact},
       R"({"permission":"interact","type":"PermissionGranted"})"},
      {"changed", PermissionChanged{PermissionLevel::MixControl},
       R"({"permission":"mix_control","type":"PermissionChanged"})"},
      {"denied", PermissionDenied{}, R"({"type":"PermissionDenied"})"},
      {"driver", DriverStatus{true}, R"({"is_driver":true,"type":"DriverStatus"})"},
  };
  for (const auto& c : from_host) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(c.payload).dump(), c.text);
    auto read = read_from_host(json::parse(c.text));
    ASSERT_TRUE(read.payload.has_value());
    EXPECT_EQ(*read.payload, c.payload) << "reads back what it wrote";
  }
  // An empty accepts list leaves its key out altogether, unlike a candidate's absent fields.
  EXPECT_EQ(to_json(FromCollaborator{Answer{"v=0", {}}}).dump(), R"({"sdp":"v=0","type":"Answer"})");
  EXPECT_EQ(to_json(FromCollaborator{Answer{"v=0", {"regions", "acks"}}}).dump(),
            R"({"accepts":["regions","acks"],"sdp":"v=0","type":"Answer"})");
  // Sorting reaches into the nested event: its keys go in as y, type, x and come out as type, x,
  // y.
  EXPECT_EQ(to_json(FromCollaborator{Input{json::parse(R"({"y":2,"type":"mouse_move","x":1})")}}).dump(),
            R"({"event":{"type":"mouse_move","x":1,"y":2},"type":"input"})");
  EXPECT_EQ(to_json(FromCollaborator{OfferRequest{}}).dump(), R"({"type":"OfferRequest"})");
  const auto id = *ClientId::parse("0f3e9a1c-2b4d-4e6f-8a0b-1c2d3e4f5a6b");
  // The envelope is compared as text without dump(), and its keys are not in byte order, which
  // would put payload first.
  EXPECT_EQ(
      to_json(ClientMessage{relay_to(id, PermissionDenied{})}),
      R"({"type":"relay","to":"0f3e9a1c-2b4d-4e6f-8a0b-1c2d3e4f5a6b","payload":{"type":"PermissionDenied"}})");
}

TEST(RelayPayloads, ReadingGoesByTheExactTypeAndWhatItNeeds) {
  // When read is false and known_type is true, the type was recognised but a field it needs is
  // missing or has an unusable value.
  struct Case {
    const char* text;
    bool read;
    bool known_type;
  };
  // Surplus keys do no harm, as PermissionDenied with a permission shows. Types of the other
  // direction, such as Answer, count as unknown, and so does JSON that is an array or a bare
  // string.
  const Case from_host[] = {
      {R"({"sdp":"v=0","type":"offer"})", false, false},
      {R"({"type":"Offer"})", false, true},
      {R"({"sdp":7,"type":"Offer"})", false, true},
      {R"({"candidate":7,"type":"IceCandidate"})", false, true},
      {R"({"sdp_mid":"0","type":"IceCandidate"})", false, true},
      {R"({"type":"PermissionDenied","permission":"interact"})", true, true},
      {R"({"permission":"full_control","type":"PermissionGranted"})", false, true},
      {R"({"permission":"Interact","type":"PermissionChanged"})", false, true},
      {R"({"permission":3,"type":"PermissionChanged"})", false, true},
      {R"({"is_driver":"true","type":"DriverStatus"})", false, true},
      {R"({"type":"Answer","sdp":"v=0"})", false, false},
      {R"({"type":"OfferRequest"})", false, false},
      {R"({"type":7})", false, false},
      {R"(["Offer"])", false, false},
      {R"("Offer")", false, false},
  };
  for (const auto& c : from_host) {
    SCOPED_TRACE(c.text);
    auto read = read_from_host(json::parse(c.text));
    EXPECT_EQ(read.payload.has_value(), c.read);
    EXPECT_EQ(read.known_type, c.known_type);
  }
  // For input the event only has to be present, so even the number 5 is read. Its type is spelt in
  // lower case, which makes Input unknown.
  const Case from_collaborator[] = {
      {R"({"sdp":"v=0","type":"Answer"})", true, true},
      {R"({"type":"Answer"})", false, true},
      {R"({"event":5,"type":"input"})", true, true},
      {R"({"type":"input"})", false, true},
      {R"({"type":"Input","event":{}})", false, false},
      {R"({"type":"PermissionGranted","permission":"interact"})", false, false},
      {R"({"type":"OfferRequest"})", true, true},
      {R"({"level":"interact","type":"OfferRequest"})", true, true},
      {R"({"type":"offerRequest"})", false, false},
  };
  for (const auto& c : from_collaborator) {
    SCOPED_TRACE(c.text);
    auto read = read_from_collaborator(json::parse(c.text));
    EXPECT_EQ(read.payload.has_value(), c.read);
    EXPECT_EQ(read.known_type, c.known_type);
  }
  // What an answer accepts: the texts of an array, nothing from any other form.
  const std::pair<const char*, std::vector<std::string>> accepts[] = {
      {R"({"accepts":["regions","acks"],"sdp":"v=0","type":"Answer"})", {"regions", "acks"}},
      {R"({"accepts":["regions",7,null,"future"],"sdp":"v=0","type":"Answer"})", {"regions", "future"}},
      {R"({"accepts":"regions","sdp":"v=0","type":"Answer"})", {}},
      {R"({"accepts":{"regions":true},"sdp":"v=0","type":"Answer"})", {}},
  };
  // A malformed accepts does not make these answers fail: elements that are not text are dropped,
  // while the name future is kept.
  for (const auto& [text, expected] : accepts) {
    SCOPED_TRACE(text);
    auto read = read_from_collaborator(json::parse(text));
    ASSERT_TRUE(read.payload.has_value());
    EXPECT_EQ(std::get<Answer>(*read.payload).accepts, expected);
  }
  // The type is handed back even when it is unknown, so a caller can still name it.
  EXPECT_EQ(read_from_collaborator(json::parse(R"({"type":"Hello"})")).type, "Hello");
  EXPECT_EQ(read_from_collaborator(json::parse(R"({"type":null})")).type, std::nullopt);
}

TEST(RelayPayloads, CandidatesKeepOnlyWhatTheStackCanTake) {
  // The init texts have sdpMLineIndex before sdpMid because capital L (0x4C) sorts below i (0x69).
  struct Case {
    const char* name;
    const char* payload;
    const char* init;
  };
  // An unusable mid or index turns to null and the candidate is still read, whereas a candidate
  // that is not text fails the whole payload in the test above. 65537 modulo 65536 gives 1, but -1
  // gives null, not 65535.
  const Case cases[] = {
      {"text mid and number index",
       R"({"candidate":"c","sdp_mid":"0","sdp_mline_index":0,"type":"IceCandidate"})",
       R"({"candidate":"c","sdpMLineIndex":0,"sdpMid":"0"})"},
      {"camelCase keys are not ours",
       R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"type":"IceCandidate"})",
       R"({"candidate":"c","sdpMLineIndex":null,"sdpMid":null})"},
      {"mid not text, index negative",
       R"({"candidate":"c","sdp_mid":5,"sdp_mline_index":-1,"type":"IceCandidate"})",
       R"({"candidate":"c","sdpMLineIndex":null,"sdpMid":null})"},
      {"fractional index", R"({"candidate":"c","sdp_mline_index":0.5,"type":"IceCandidate"})",
       R"({"candidate":"c","sdpMLineIndex":null,"sdpMid":null})"},
      {"null mid and index",
       R"({"candidate":"c","sdp_mid":null,"sdp_mline_index":null,"type":"IceCandidate"})",
       R"({"candidate":"c","sdpMLineIndex":null,"sdpMid":null})"},
      {"index kept modulo 65536", R"({"candidate":"c","sdp_mline_index":65537,"type":"IceCandidate"})",
       R"({"candidate":"c","sdpMLineIndex":1,"sdpMid":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_from_collaborator(json::parse(c.payload));
    ASSERT_TRUE(read.payload.has_value());
    EXPECT_EQ(candidate_init_json(std::get<IceCandidate>(*read.payload)), c.init);
  }
}

}  // namespace
}  // namespace velarin::relay
