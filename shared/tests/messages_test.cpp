/*
 * Pins the JSON texts of the client and server messages, their parsing and their Debug texts.
 * Messages are built from a few shared constants, written with to_json and compared character by
 * character; another test sends them through writing and parsing and compares the result with the
 * original. Hand-written texts then go through the two parsers to check the exact error messages,
 * and the last tests cover Debug output and the spellings of the error codes. A changed JSON
 * expectation here is a change of the protocol.
 */
#include "velarin/shared/messages.h"

#include <gtest/gtest.h>

namespace velarin {
namespace {

using nlohmann::json;

// These values stand spelled out inside the expected texts below, so changing one means changing
// the raw strings that repeat it.
const ClientId kPeer = ClientId::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value();
const SessionId kSession = SessionId::parse("123e4567-e89b-12d3-a456-426614174000").value();
// The braces fill the fields by position: window id 7, pid 99, then title, app name, permission,
// width and height.
const WindowInfo kWindow{7, 99, "Arrange", "Studio", PermissionLevel::Observe, 1280, 720};
// Two URLs, a username and a credential. The JSON texts carry the four strings, while the Debug
// texts show just the URLs.
const IceServer kRelay{{"turn:10.77.0.1:3478", "turns:relay.example:5349"}, "1700000000:alice", "c2VjcmV0"};

TEST(ClientMessageWriting, ExactTexts) {
  struct Case {
    const char* name;
    ClientMessage message;
    const char* json;
  };
  // Key order matters because texts are compared, not parsed values. Optional fields without a
  // value are written as null in these rows: a default Register gives client type host, null for
  // session_id and config, and protocol version 1. A relay payload is an nlohmann json object,
  // which sorts its keys, so type and sdp go out as sdp and then type, while the envelope keeps
  // its own order with type first.
  const Case cases[] = {
      {"host registration without password", client::Register{},
       R"({"type":"register","client_type":"host","session_id":null,"config":null,"protocol_version":1})"},
      {"registration with a password hash",
       client::Register{ClientType::Host, std::nullopt,
                        SessionConfig{std::nullopt, "pbkdf2-sha256$1$a$b", 10, 3600}, 1},
       R"({"type":"register","client_type":"host","session_id":null,"config":{"name":null,"password_hash":"pbkdf2-sha256$1$a$b","max_clients":10,"timeout_secs":3600},"protocol_version":1})"},
      {"kick without reason", client::KickClient{kPeer, std::nullopt},
       R"({"type":"kick_client","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","reason":null})"},
      {"relay payload keys in byte order, envelope type first",
       client::Relay{kPeer, json{{"type", "Offer"}, {"sdp", "v=0"}}},
       R"({"type":"relay","to":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","payload":{"sdp":"v=0","type":"Offer"}})"},
      {"join", client::JoinSession{kSession, "pw"},
       R"({"type":"join_session","session_id":"123e4567-e89b-12d3-a456-426614174000","password":"pw"})"},
      {"unit variant", client::LeaveSession{}, R"({"type":"leave_session"})"},
      {"resume", client::ResumeSession{"q1w2-e3_r4"},
       R"({"type":"resume_session","resume_token":"q1w2-e3_r4"})"},
      {"window list", client::WindowList{{kWindow}},
       R"({"type":"window_list","windows":[{"window_id":7,"pid":99,"title":"Arrange","app_name":"Studio","permission":"observe","width":1280,"height":720}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.message), c.json) << c.name;
}

TEST(ServerMessageWriting, ExactTexts) {
  EXPECT_EQ(to_json(ServerMessage{server::Error{ErrorCode::InvalidPassword, "Wrong password"}}),
            R"({"type":"error","code":"invalid_password","message":"Wrong password"})");
  // An absent reason is still written, as null, unlike the relay and resume keys further down,
  // which are left out.
  EXPECT_EQ(to_json(ServerMessage{server::Kicked{}}), R"({"type":"kicked","reason":null})");
  // The final empty braces are the relay list; with nothing in it the ice_servers key is missing
  // from the text.
  EXPECT_EQ(
      to_json(ServerMessage{server::SessionStatus{kSession, 2, 8, 3599, true, {}}}),
      R"({"type":"session_status","session_id":"123e4567-e89b-12d3-a456-426614174000","client_count":2,"max_clients":8,"expires_in_secs":3599,"password_protected":true})");
  // Relay entries ride last, and only when there are some: other replies stay as they always were.
  EXPECT_EQ(
      to_json(ServerMessage{server::Registered{kPeer, kSession, {kRelay}}}),
      R"({"type":"registered","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000","ice_servers":[{"urls":["turn:10.77.0.1:3478","turns:relay.example:5349"],"username":"1700000000:alice","credential":"c2VjcmV0"}]})");
  // The same message with an empty list must not gain an empty ice_servers array.
  EXPECT_EQ(
      to_json(ServerMessage{server::Registered{kPeer, kSession, {}}}),
      R"({"type":"registered","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000"})");
  // Resume keys ride last as well, each only when present.
  EXPECT_EQ(
      to_json(ServerMessage{server::Registered{kPeer, kSession, {}, "tok", 60}}),
      R"({"type":"registered","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000","resume_token":"tok","resume_grace_secs":60})");
  // In the struct the relay list comes before the client id, token and grace, so empty braces are
  // needed to reach them. A grace of 0 is written out: presence decides, not the value.
  EXPECT_EQ(
      to_json(ServerMessage{server::SessionStatus{kSession, 1, 8, 60, false, {}, kPeer, "tok", 0}}),
      R"({"type":"session_status","session_id":"123e4567-e89b-12d3-a456-426614174000","client_count":1,"max_clients":8,"expires_in_secs":60,"password_protected":false,"client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","resume_token":"tok","resume_grace_secs":0})");
  // Here the token and the grace come before the relay list in the struct, the reverse of
  // Registered, so brace initialisers cannot be copied between the two.
  EXPECT_EQ(
      to_json(ServerMessage{server::Resumed{kPeer, kSession, "tok", 60, {}}}),
      R"({"type":"resumed","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000","resume_token":"tok","resume_grace_secs":60})");
  // A STUN entry has neither username nor credential, and both keys are left out instead of being
  // written as null.
  EXPECT_EQ(
      to_json(ServerMessage{server::Resumed{kPeer, kSession, "tok", 5, {IceServer::stun("stun:h")}}}),
      R"({"type":"resumed","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000","resume_token":"tok","resume_grace_secs":5,"ice_servers":[{"urls":["stun:h"]}]})");
}

// Parsing must undo writing, so a filled field that one side drops shows up as an inequality. The
// tables list the variants by hand: a new one is covered once a row is added.
TEST(Messages, EveryVariantRoundTrips) {
  // Nine rows for the nine client types. The relay payload has a type key of its own at two
  // levels, which must not be mistaken for the envelope's, and it mixes the fraction 1.5 with the
  // integer 2.
  const ClientMessage clients[] = {
      client::Register{ClientType::Remote, kSession, SessionConfig{"n", "h", 1, 2}, 1},
      client::WindowList{{kWindow, kWindow}},
      client::JoinSession{kSession, std::nullopt},
      client::LeaveSession{},
      client::Relay{kPeer,
                    json{{"type", "input"}, {"event", {{"type", "mouse_move"}, {"x", 1.5}, {"y", 2}}}}},
      client::Ping{},
      client::KickClient{kPeer, "Connection denied by host"},
      client::GetSessionStatus{},
      client::ResumeSession{"abc"},
  };
  for (const auto& m : clients) {
    auto back = parse_client_message(to_json(m));
    // Leaves the test before the dereference below when parsing failed, and prints the text and
    // the reason.
    ASSERT_TRUE(back) << to_json(m) << ": " << back.message();
    EXPECT_EQ(*back, m) << to_json(m);
  }
  // The extra rows probe edges: an empty window list, an array as payload, the largest 64-bit
  // client count and 32-bit client limit, and a grace of zero. One Registered has a grace but no
  // token, and one SessionStatus a client id but neither token nor grace, so the presence of one
  // optional field must not depend on another.
  const ServerMessage servers[] = {
      server::Registered{kPeer, kSession, {}},
      server::PeerJoined{kPeer},
      server::PeerLeft{kPeer},
      server::WindowList{{}},
      server::Relay{kPeer, json::array({1, "two", nullptr})},
      server::Error{ErrorCode::VersionMismatch, "v2 only"},
      server::Pong{},
      server::Kicked{"bye"},
      server::SessionStatus{kSession, 18446744073709551615ull, 4294967295u, 0, false, {}},
      server::Registered{kPeer, kSession, {kRelay, IceServer::stun("stun:10.77.0.1:3478")}},
      server::SessionStatus{kSession, 1, 8, 60, true, {kRelay}},
      server::Registered{kPeer, kSession, {}, "tok", 4294967295u},
      server::Registered{kPeer, kSession, {}, std::nullopt, 60},
      server::SessionStatus{kSession, 1, 8, 60, true, {kRelay}, kPeer, "tok", 60},
      server::SessionStatus{kSession, 1, 8, 60, true, {}, kPeer, std::nullopt, std::nullopt},
      server::Resumed{kPeer, kSession, "tok", 0, {}},
      server::Resumed{kPeer, kSession, "tok", 60, {kRelay}},
  };
  for (const auto& m : servers) {
    auto back = parse_server_message(to_json(m));
    ASSERT_TRUE(back) << to_json(m) << ": " << back.message();
    // Equality covers the whole message, so both the kind of message and its fields must match.
    EXPECT_EQ(*back, m) << to_json(m);
  }
}

// One row of the two reading tests: a text and the complete error message it must give, compared
// by equality and not by prefix.
struct ReadCase {
  const char* name;
  const char* json;
  const char* error;  // nullptr: reads
};

// The lists of known types and codes are part of the error texts, so adding a server message type
// or an error code means editing the expectations here.
TEST(ServerMessageReading, Cases) {
  // The rows fix the reading rules. The type key may come after the fields, and identifiers may be
  // upper case. Unknown keys are skipped, yet a repeated key is refused even deep inside a payload
  // that is otherwise free-form. Errors name the path, so a second window lacking its height is
  // reported at windows[1]. Null counts as absent for ice_servers, resume_token and
  // resume_grace_secs in registered, while resumed requires the last two. A grace of 4294967296 is
  // 2^32, one more than 32 bits hold.
  const ReadCase cases[] = {
      {"type after the fields",
       R"({"session_id":"123e4567-e89b-12d3-a456-426614174000","client_id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","type":"registered"})",
       nullptr},
      {"kicked without reason key", R"({"type":"kicked"})", nullptr},
      {"unknown keys skipped", R"({"type":"pong","extra":{"deep":[1,2]}})", nullptr},
      {"error code outside the twelve", R"({"type":"error","code":"teapot","message":"x"})",
       "code: unknown error code \"teapot\", expected one of: session_not_found, session_full, "
       "session_expired, "
       "unauthorized, invalid_message, invalid_input, internal_error, password_required, invalid_password, "
       "rate_limited, server_shutdown, version_mismatch"},
      {"error without message", R"({"type":"error","code":"session_full"})", "missing field \"message\""},
      {"negative client_count",
       R"({"type":"session_status","session_id":"123e4567-e89b-12d3-a456-426614174000","client_count":-1,"max_clients":1,"expires_in_secs":1,"password_protected":true})",
       "client_count: -1 is out of range for an unsigned 64-bit integer"},
      {"boolean given as a string",
       R"({"type":"session_status","session_id":"123e4567-e89b-12d3-a456-426614174000","client_count":1,"max_clients":1,"expires_in_secs":1,"password_protected":"true"})",
       "password_protected: expected a boolean, got string"},
      {"ping is only sent to the server", R"({"type":"ping"})",
       "unknown type \"ping\", expected one of: registered, peer_joined, peer_left, window_list, relay, "
       "error, pong, kicked, session_status, resumed"},
      {"type spelling is exact", R"({"type":"Registered"})",
       "unknown type \"Registered\", expected one of: registered, peer_joined, peer_left, window_list, "
       "relay, error, pong, kicked, session_status, resumed"},
      {"no type", R"({"peer_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})", "missing field \"type\""},
      {"relay list given as null reads as none",
       R"({"type":"registered","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000","ice_servers":null})",
       nullptr},
      {"relay entry without URLs",
       R"({"type":"registered","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000","ice_servers":[{"urls":[],"username":"u","credential":"c"}]})",
       "ice_servers[0].urls: expected at least one URL"},
      {"relay credential must be text",
       R"({"type":"session_status","session_id":"123e4567-e89b-12d3-a456-426614174000","client_count":1,"max_clients":1,"expires_in_secs":1,"password_protected":true,"ice_servers":[{"urls":["turn:h"],"username":"u","credential":7}]})",
       "ice_servers[0].credential: expected a string, got integer"},
      {"type not a string", R"({"type":1})", "type: expected a string, got integer"},
      {"repeated type", R"({"type":"pong","type":"pong"})", "repeated key \"type\""},
      {"not an object", R"(["pong"])", "expected an object, got array"},
      {"bad identifier", R"({"type":"peer_left","peer_id":"abc"})", "peer_id: Invalid UUID: abc"},
      {"window inside window_list is strict",
       R"({"type":"window_list","windows":[{"window_id":1,"pid":2,"title":"t","app_name":"a","permission":"observe","width":3,"height":4},{"window_id":1,"pid":2,"title":"t","app_name":"a","permission":"observe","width":3}]})",
       "windows[1]: missing field \"height\""},
      {"windows not a list", R"({"type":"window_list","windows":{}})",
       "windows: expected an array, got object"},
      {"payload may be any value",
       R"({"type":"relay","from":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","payload":"text"})", nullptr},
      {"payload is required", R"({"type":"relay","from":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})",
       "missing field \"payload\""},
      {"resume keys null read as absent",
       R"({"type":"registered","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000","resume_token":null,"resume_grace_secs":null})",
       nullptr},
      {"resume token must be text",
       R"({"type":"registered","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000","resume_token":7})",
       "resume_token: expected a string, got integer"},
      {"grace beyond 32 bits",
       R"({"type":"registered","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000","resume_grace_secs":4294967296})",
       "resume_grace_secs: 4294967296 is out of range for an unsigned 32-bit integer"},
      {"status client id read strictly",
       R"({"type":"session_status","session_id":"123e4567-e89b-12d3-a456-426614174000","client_count":1,"max_clients":1,"expires_in_secs":1,"password_protected":true,"client_id":"me"})",
       "client_id: Invalid UUID: me"},
      {"resumed with everything it needs",
       R"({"type":"resumed","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000","resume_token":"t","resume_grace_secs":60})",
       nullptr},
      {"resumed without a fresh token",
       R"({"type":"resumed","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000","resume_grace_secs":60})",
       "missing field \"resume_token\""},
      {"resumed without the grace",
       R"({"type":"resumed","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000","resume_token":"t"})",
       "missing field \"resume_grace_secs\""},
      {"grace negative",
       R"({"type":"resumed","client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","session_id":"123e4567-e89b-12d3-a456-426614174000","resume_token":"t","resume_grace_secs":-1})",
       "resume_grace_secs: -1 is out of range for an unsigned 32-bit integer"},
      {"repeated key inside a payload",
       R"({"type":"relay","from":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","payload":{"event":{"x":1,"x":2}}})",
       "repeated key \"x\""},
  };
  for (const auto& c : cases) {
    auto m = parse_server_message(c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(m) << c.name << ": " << (m ? "" : m.message());
    } else {
      // The message is looked at once the failure is certain; a text that is wrongly accepted ends
      // the test here with the row's name.
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.message(), c.error) << c.name;
    }
  }
  // A complete message followed by more text is refused as a whole; the pong in front does not
  // count.
  EXPECT_FALSE(parse_server_message("{\"type\":\"pong\"} trailing").ok());
  // The table shows merely that a missing reason is accepted. This checks the value: an explicit
  // null becomes an empty optional, here with type after reason.
  EXPECT_EQ(
      std::get<server::Kicked>(parse_server_message(R"({"reason":null,"type":"kicked"})").value()).reason,
      std::nullopt);
}

// Which types are known depends on the direction, so pong is refused here just as ping is refused
// among server messages.
TEST(ClientMessageReading, Cases) {
  // A session id may come without hyphens. In register, session_id and config may be left out, and
  // config may be null, but protocol_version must be there. A null resume_token counts as a wrong
  // type, not as a missing key. Nested errors join the keys with a dot, as in config.max_clients,
  // and the string "8" is not converted to a number.
  const ReadCase cases[] = {
      {"collaborator registration",
       R"({"type":"register","client_type":"remote","session_id":"123e4567e89b12d3a456426614174000","config":null,"protocol_version":1})",
       nullptr},
      {"optional keys left out", R"({"type":"register","client_type":"host","protocol_version":1})", nullptr},
      {"protocol version required", R"({"type":"register","client_type":"host"})",
       "missing field \"protocol_version\""},
      {"config read strictly",
       R"({"type":"register","client_type":"host","config":{"max_clients":"8","timeout_secs":1},"protocol_version":1})",
       "config.max_clients: expected an unsigned 32-bit integer, got string"},
      {"client type spelling", R"({"type":"register","client_type":"Host","protocol_version":1})",
       "client_type: unknown client type \"Host\", expected one of: host, remote"},
      {"join needs a session", R"({"type":"join_session","password":"x"})", "missing field \"session_id\""},
      {"relay needs a target", R"({"type":"relay","payload":{}})", "missing field \"to\""},
      {"server-only type", R"({"type":"pong"})",
       "unknown type \"pong\", expected one of: register, window_list, join_session, leave_session, relay, "
       "ping, kick_client, get_session_status, resume_session"},
      {"resume with its token", R"({"type":"resume_session","resume_token":"abc"})", nullptr},
      {"resume needs a token", R"({"type":"resume_session"})", "missing field \"resume_token\""},
      {"resume token null", R"({"type":"resume_session","resume_token":null})",
       "resume_token: expected a string, got null"},
      {"resume token not text", R"({"type":"resume_session","resume_token":["abc"]})",
       "resume_token: expected a string, got array"},
  };
  for (const auto& c : cases) {
    auto m = parse_client_message(c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(m) << c.name << ": " << (m ? "" : m.message());
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.message(), c.error) << c.name;
    }
  }
}

TEST(ServerMessageDebug, Texts) {
  struct Case {
    ServerMessage message;
    const char* debug;
  };
  // Debug texts follow other rules than the JSON. A message without fields is its bare name, a
  // missing reason is shown as None and a present one as Some with quotes, but empty relay lists
  // and absent resume fields are left out. Resume tokens are replaced by a fixed word and relay
  // entries appear as their URLs without username or credential, which keeps these values out of
  // the Debug text. Payloads are shown as compact JSON with sorted keys.
  const Case cases[] = {
      {server::Registered{kPeer, kSession, {}},
       "Registered { client_id: ClientId(6ba7b810-9dad-11d1-80b4-00c04fd430c8), session_id: "
       "SessionId(123e4567-e89b-12d3-a456-426614174000) }"},
      {server::PeerJoined{kPeer}, "PeerJoined { peer_id: ClientId(6ba7b810-9dad-11d1-80b4-00c04fd430c8) }"},
      {server::PeerLeft{kPeer}, "PeerLeft { peer_id: ClientId(6ba7b810-9dad-11d1-80b4-00c04fd430c8) }"},
      {server::WindowList{{kWindow}},
       "WindowList { windows: [WindowInfo { window_id: 7, pid: 99, title: \"Arrange\", app_name: \"Studio\", "
       "permission: Observe, width: 1280, height: 720 }] }"},
      {server::Relay{kPeer, json{{"type", "Answer"}, {"sdp", "v=0"}}},
       "Relay { from: ClientId(6ba7b810-9dad-11d1-80b4-00c04fd430c8), payload: "
       "{\"sdp\":\"v=0\",\"type\":\"Answer\"} }"},
      {server::Error{ErrorCode::SessionFull, "Session is full"},
       "Error { code: SessionFull, message: \"Session is full\" }"},
      {server::Pong{}, "Pong"},
      {server::Kicked{}, "Kicked { reason: None }"},
      {server::Kicked{"Host left"}, "Kicked { reason: Some(\"Host left\") }"},
      {server::SessionStatus{kSession, 1, 8, 60, false, {}},
       "SessionStatus { session_id: SessionId(123e4567-e89b-12d3-a456-426614174000), client_count: 1, "
       "max_clients: 8, expires_in_secs: 60, password_protected: false }"},
      {server::Registered{kPeer, kSession, {kRelay}},
       "Registered { client_id: ClientId(6ba7b810-9dad-11d1-80b4-00c04fd430c8), session_id: "
       "SessionId(123e4567-e89b-12d3-a456-426614174000), ice_servers: [[\"turn:10.77.0.1:3478\", "
       "\"turns:relay.example:5349\"]] }"},
      {server::Registered{kPeer, kSession, {}, "s3cr3t", 60},
       "Registered { client_id: ClientId(6ba7b810-9dad-11d1-80b4-00c04fd430c8), session_id: "
       "SessionId(123e4567-e89b-12d3-a456-426614174000), resume_token: <hidden>, resume_grace_secs: 60 }"},
      {server::SessionStatus{kSession, 1, 8, 60, false, {}, kPeer, "s3cr3t", 30},
       "SessionStatus { session_id: SessionId(123e4567-e89b-12d3-a456-426614174000), client_count: 1, "
       "max_clients: 8, expires_in_secs: 60, password_protected: false, client_id: "
       "ClientId(6ba7b810-9dad-11d1-80b4-00c04fd430c8), resume_token: <hidden>, resume_grace_secs: 30 }"},
      {server::Resumed{kPeer, kSession, "s3cr3t", 60, {kRelay}},
       "Resumed { client_id: ClientId(6ba7b810-9dad-11d1-80b4-00c04fd430c8), session_id: "
       "SessionId(123e4567-e89b-12d3-a456-426614174000), resume_token: <hidden>, resume_grace_secs: 60, "
       "ice_servers: [[\"turn:10.77.0.1:3478\", \"turns:relay.example:5349\"]] }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(c.message), c.debug);
  // The client side carries the token too and must hide it in the same way.
  EXPECT_EQ(debug(ClientMessage{client::ResumeSession{"s3cr3t"}}),
            "ResumeSession { resume_token: <hidden> }");
  EXPECT_EQ(debug(ClientMessage{client::KickClient{kPeer, "no"}}),
            "KickClient { client_id: ClientId(6ba7b810-9dad-11d1-80b4-00c04fd430c8), reason: Some(\"no\") }");
}

// An error code has two spellings: the lower-case one stands in JSON and is used by fmt, while the
// other appears in Debug texts.
TEST(ErrorCode, DisplayDebugAndSpellingOfAllTwelve) {
  struct Row {
    ErrorCode code;
    const char* display;
    const char* debug;
  };
  // Twelve rows, in the order in which the unknown-code error lists them. The loop sees just what
  // stands here, so a new code needs its own row.
  const Row rows[] = {
      {ErrorCode::SessionNotFound, "session_not_found", "SessionNotFound"},
      {ErrorCode::SessionFull, "session_full", "SessionFull"},
      {ErrorCode::SessionExpired, "session_expired", "SessionExpired"},
      {ErrorCode::Unauthorized, "unauthorized", "Unauthorized"},
      {ErrorCode::InvalidMessage, "invalid_message", "InvalidMessage"},
      {ErrorCode::InvalidInput, "invalid_input", "InvalidInput"},
      {ErrorCode::InternalError, "internal_error", "InternalError"},
      {ErrorCode::PasswordRequired, "password_required", "PasswordRequired"},
      {ErrorCode::InvalidPassword, "invalid_password", "InvalidPassword"},
      {ErrorCode::RateLimited, "rate_limited", "RateLimited"},
      {ErrorCode::ServerShutdown, "server_shutdown", "ServerShutdown"},
      {ErrorCode::VersionMismatch, "version_mismatch", "VersionMismatch"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_string(row.code), row.display);
    EXPECT_EQ(debug(row.code), row.debug);
    // Formatting goes through the lower-case spelling, so SessionFull gives "Registration failed:
    // session_full - m".
    EXPECT_EQ(fmt::format("Registration failed: {} - {}", row.code, "m"),
              std::string("Registration failed: ") + row.display + " - m");
    EXPECT_EQ(parse_error_code(row.display).value(), row.code);
    // The parser must not take the Debug spelling: "SessionFull" is no valid code in a message.
    EXPECT_FALSE(parse_error_code(row.debug));
  }
}

}  // namespace
}  // namespace velarin
