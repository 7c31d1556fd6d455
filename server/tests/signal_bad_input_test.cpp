// Every kind of bad input is answered with an error, and the same connection is served afterwards.

#include <gtest/gtest.h>

#include "flow_helpers.h"
#include "velarin/shared/password.h"

namespace velarin::testing {
namespace {

using namespace std::chrono_literals;
// Sends bad frames and bad registrations to one server shared by the suite, and checks both the
// error and that the connection still works. Most cases are table rows run through
// expect_answered_and_still_served, which follows each bad frame with a ping on the same
// connection. Tests then register or join for real, to show that the refusals left no state
// behind. The limit here is passed to the server at start and also sizes the oversized frames, so
// the two cannot drift apart.
constexpr std::size_t kMaxMessage = 4096;

// The server is started once for the suite, and each test opens its own connections and sessions
// on it. A change that makes one test alter server-wide state would reach the others.
class SignalBadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands ownership to the raw static pointer, and TearDownTestSuite deletes it. If
    // the start failed the pointer is null, and SetUp then fails each test before its body runs.
    server_ = start_server({.args = {"--max-message-bytes", std::to_string(kMaxMessage)}}).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }
  static SignalServerProcess* server_;
};
SignalServerProcess* SignalBadInput::server_ = nullptr;

// code is the error code in its wire spelling, compared through to_string. frame is a std::string
// so that it can carry zero bytes.
struct BadInput {
  const char* name;
  bool binary;
  std::string frame;
  const char* code;
  std::string text_contains;  // part of the error's message
};

void expect_answered_and_still_served(SignalTestClient& client, const BadInput& c) {
  SCOPED_TRACE(c.name);
  ASSERT_TRUE(c.binary ? client.send_binary(c.frame) : client.send_text(c.frame));
  auto error = client.receive_error();
  ASSERT_TRUE(error) << error.message();
  EXPECT_EQ(to_string(error->code), c.code);
  EXPECT_NE(error->message.find(c.text_contains), std::string::npos) << error->message;
  // The pong shows that the connection is open and that the server still parses what comes after
  // the bad frame.
  ASSERT_TRUE(client.send(client::Ping{}));
  auto pong = client.receive_as<server::Pong>();
  EXPECT_TRUE(pong) << pong.message();
}

TEST_F(SignalBadInput, BeforeRegistering) {
  const std::string session = SessionId::random().to_string();
  // The session id is a well-formed UUID, so the join is refused for the missing registration and
  // not for its format. In the last row the error has to name the refused version, 2.
  const BadInput cases[] = {
      {"relay", false, R"({"type":"relay","to":")" + session + R"(","payload":{}})", "unauthorized",
       "Register"},
      {"join_session", false, R"({"type":"join_session","session_id":")" + session + R"(","password":null})",
       "unauthorized", "Register"},
      {"get_session_status", false, R"({"type":"get_session_status"})", "unauthorized", "Register"},
      {"leave_session", false, R"({"type":"leave_session"})", "unauthorized", "Register"},
      {"future protocol version", false,
       R"({"type":"register","client_type":"host","session_id":null,"config":null,"protocol_version":2})",
       "version_mismatch", "2"},
  };
  auto client = connect_client(*server_);
  ASSERT_TRUE(client);
  // All rows share one connection, so every refusal also has to leave it fit for the next row.
  for (const auto& c : cases) expect_answered_and_still_served(*client, c);
  // None of that counted as registering.
  auto registered = client->register_host();
  EXPECT_TRUE(registered) << registered.message();
}

TEST_F(SignalBadInput, MalformedFramesFromARegisteredParticipant) {
  // The binary row gives its length of 4 because the bytes include a zero, which would otherwise
  // end the string. The oversized text is 4096 letters plus 24 bytes of JSON around them, 4120 in
  // all. The oversized binary frame must be refused for its size, not for being binary, so the
  // size check has to come first. The last two rows are well-formed messages refused for what they
  // ask.
  const BadInput cases[] = {
      {"malformed JSON", false, R"({"type":"ping")", "invalid_message", ""},
      {"trailing garbage", false, R"({"type":"ping"} x)", "invalid_message", ""},
      {"not an object", false, "[1,2,3]", "invalid_message", ""},
      {"empty text", false, "", "invalid_message", ""},
      {"no type", false, R"({"to":"x"})", "invalid_message", "type"},
      {"unknown type lists the known ones", false, R"({"type":"teleport"})", "invalid_message",
       "join_session"},
      {"type in the wrong case", false, R"({"type":"Ping"})", "invalid_message", ""},
      {"wrong field type", false, R"({"type":"relay","to":5,"payload":{}})", "invalid_message", "to"},
      {"not a UUID", false, R"({"type":"join_session","session_id":"abc","password":null})",
       "invalid_message", ""},
      {"missing required field", false, R"({"type":"kick_client","reason":null})", "invalid_message",
       "client_id"},
      {"repeated key", false, R"({"type":"get_session_status","type":"get_session_status"})",
       "invalid_message", "type"},
      {"second register", false,
       R"({"type":"register","client_type":"remote","session_id":null,"config":null,"protocol_version":1})",
       "invalid_message", "registered"},
      {"binary frame", true, std::string("\x01\x02\x00\xff", 4), "invalid_message", "Binary"},
      {"oversized text", false, R"({"type":"ping","pad":")" + std::string(kMaxMessage, 'a') + R"("})",
       "invalid_message", std::to_string(kMaxMessage)},
      {"oversized binary", true, std::string(3 * kMaxMessage, '\x7f'), "invalid_message", "large"},
      {"host joining a session", false,
       R"({"type":"join_session","session_id":")" + SessionId::random().to_string() + R"(","password":null})",
       "unauthorized", ""},
      {"host kicking a stranger", false,
       R"({"type":"kick_client","client_id":")" + ClientId::random().to_string() + R"(","reason":null})",
       "invalid_input", ""},
  };
  Host host = registered_host(*server_);
  ASSERT_TRUE(host.client);
  for (const auto& c : cases) expect_answered_and_still_served(*host.client, c);

  // The session itself is untouched by all of it.
  Collaborator collab = joined_collaborator(*server_, host);
  // A collaborator can still join the host's session, so it survived the whole table.
  ASSERT_TRUE(collab.client);
}

TEST_F(SignalBadInput, PasswordHashesTheServerCannotCheckAreRefused) {
  const std::string good = hash_session_password("pw", kPasswordMinIterations);
  // "pbkdf2-sha256" has 13 characters, so its own dollar sign is at index 13. Searching from 14
  // skips it and finds the one after the iteration count: with a count of 1000 that is index 18.
  const std::string salt_and_key = good.substr(good.find('$', 14));  // "$<salt>$<key>"
  struct Case {
    const char* name;
    std::string hash;
    const char* mention;  // part of the error's message
  };
  // Most rows reuse the salt and key of a real hash and spoil one part, so the error can be pinned
  // to that part. Text of the wrong shape or algorithm is answered with the expected format; the
  // others must name the faulty field. The "no key" row keeps the last dollar sign, turning
  // $salt$key into $salt$, so the key field is there but has nothing in it.
  const Case cases[] = {
      {"empty", "", "pbkdf2-sha256$ITERATIONS$SALT$KEY"},
      {"a plain password", "hunter2", "pbkdf2-sha256$ITERATIONS$SALT$KEY"},
      {"another algorithm", "pbkdf2-sha1$1000" + salt_and_key, "pbkdf2-sha256$ITERATIONS$SALT$KEY"},
      {"too costly to check", "pbkdf2-sha256$5000000" + salt_and_key, "iterations"},
      {"just over the ceiling", "pbkdf2-sha256$" + std::to_string(kPasswordMaxIterations + 1) + salt_and_key,
       "iterations"},
      {"too cheap", "pbkdf2-sha256$999" + salt_and_key, "iterations"},
      {"salt not base64", "pbkdf2-sha256$1000$not*base64$" + good.substr(good.rfind('$') + 1), "salt"},
      {"no key", "pbkdf2-sha256$1000" + salt_and_key.substr(0, salt_and_key.rfind('$') + 1), "key"},
  };
  auto client = connect_client(*server_);
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig config;
    config.password_hash = c.hash;
    // The message is built by hand so that the listed hash goes out exactly as written, in place
    // of one made from a password.
    ASSERT_TRUE(client->send(client::Register{ClientType::Host, std::nullopt, config, kProtocolVersion}));
    auto error = client->receive_error();
    ASSERT_TRUE(error) << error.message();
    EXPECT_EQ(error->code, ErrorCode::InvalidInput);
    EXPECT_NE(error->message.find(c.mention), std::string::npos) << error->message;
    // No session was made: the connection is still unregistered.
    ASSERT_TRUE(client->send(client::GetSessionStatus{}));
    EXPECT_EQ(next_error_code(*client), "unauthorized");
  }
  // The same connection may then register with a hash the server can check, and that session works.
  Host host{std::move(client), {}, {}};
  auto registered = host.client->register_host("pw");
  ASSERT_TRUE(registered) << registered.message();
  host.id = registered->client_id;
  host.session = registered->session_id;
  // Joining with the password makes the server check it against the accepted hash, which a
  // registration alone would not show.
  Collaborator collab = joined_collaborator(*server_, host, "pw");
  EXPECT_TRUE(collab.client);
  const std::string log = server_->output();
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  // substr(1) drops the leading dollar sign, so salt and key are found even if logged without it.
  EXPECT_EQ(log.find(salt_and_key.substr(1)), std::string::npos);
}

TEST_F(SignalBadInput, MessageSizeLimitIsInclusive) {
  Host host = registered_host(*server_);
  Collaborator collab = joined_collaborator(*server_, host);
  ASSERT_TRUE(collab.client);
  // A relay whose whole text is exactly `size` bytes.
  auto relay_of_size = [&](std::size_t size) {
    // The message is first measured with nothing in the pad, then filled up. The letter p needs no
    // escaping in JSON, so each one adds exactly one byte: with 100 bytes of frame around it, a
    // pad of 3996 makes 4096. size must not be below bare, or the unsigned subtraction wraps
    // around.
    client::Relay relay{collab.id, {{"pad", ""}}};
    const std::size_t bare = to_json(ClientMessage{relay}).size();
    relay.payload["pad"] = std::string(size - bare, 'p');
    EXPECT_EQ(to_json(ClientMessage{relay}).size(), size);
    return relay;
  };
  const client::Relay largest = relay_of_size(kMaxMessage);
  ASSERT_TRUE(host.client->send(largest));
  auto delivered = collab.client->receive_as<server::Relay>();
  ASSERT_TRUE(delivered) << delivered.message();
  EXPECT_EQ(delivered->payload, largest.payload);

  // One byte more, 4097, is refused to the sender, and the collaborator must see nothing of it.
  ASSERT_TRUE(host.client->send(relay_of_size(kMaxMessage + 1)));
  EXPECT_EQ(next_error_code(*host.client), "invalid_message");
  EXPECT_TRUE(nothing_pending(*collab.client));
}

}  // namespace
}  // namespace velarin::testing
