// Register, join, relay, kick and leave over real wss on loopback.

#include <gtest/gtest.h>

#include "flow_helpers.h"
#include "velarin/shared/password.h"

namespace velarin::testing {
namespace {

using namespace std::chrono_literals;

// Runs one server process for the whole suite and talks to it through real client connections.
// Tests stay independent because each registers its own hosts, and so gets sessions of its own. A
// typical test lets collaborators join a host's session, sends a message on one connection and
// reads the effect on another. Refusals are read back on the sender's connection, so a later check
// that a connection is quiet sees only unexpected messages.
class SignalFlow : public ::testing::Test {
 protected:
  // Refused joins in these tests all come from loopback; the failed-join limit has tests of its own. A
  // dropped participant keeps its place for a second.
  static void SetUpTestSuite() {
    // The fixture takes over ownership as a raw pointer, which TearDownTestSuite deletes. If the
    // server does not start, the pointer is null and SetUp reports it.
    server_ = start_server({.args = {"--max-failed-joins", "1000", "--resume-grace-secs", "1"}}).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure here makes GoogleTest skip the test body, so the tests can dereference server_
  // without checking it again.
  void SetUp() override { ASSERT_NE(server_, nullptr); }
  static SignalServerProcess* server_;
};
SignalServerProcess* SignalFlow::server_ = nullptr;

TEST_F(SignalFlow, PasswordJoinRelayBothWaysKickThenPeerLeft) {
  Host host = registered_host(*server_, {.password = "correct horse"});
  ASSERT_TRUE(host.client);
  EXPECT_FALSE(host.session.uuid().is_nil());
  EXPECT_NE(host.id, ClientId{});

  Collaborator collab = registered_collaborator(*server_);
  ASSERT_TRUE(collab.client);
  // The answer has two layers: the outer result fails when no usable answer came, and the variant
  // inside tells an admission (SessionStatus) from a refusal (Error).
  auto answer = collab.client->join(host.session, "correct horse");
  ASSERT_TRUE(answer) << answer.message();
  auto* status = std::get_if<server::SessionStatus>(&*answer);
  ASSERT_NE(status, nullptr) << debug(*answer);
  EXPECT_EQ(status->session_id, host.session);
  // The host is not counted: with one host and one collaborator the count is 1, and after the kick
  // below it is 0.
  EXPECT_EQ(status->client_count, 1u);
  EXPECT_TRUE(status->password_protected);
  auto joined = host.client->receive_as<server::PeerJoined>();
  ASSERT_TRUE(joined) << joined.message();
  EXPECT_EQ(joined->peer_id, collab.id);

  // Payloads pass unchanged, and `from` names the real sender.
  const nlohmann::json answer_payload = {{"sdp", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}, {"type", "Answer"}};
  ASSERT_TRUE(collab.client->relay(host.id, answer_payload));
  auto up = host.client->receive_as<server::Relay>();
  ASSERT_TRUE(up) << up.message();
  EXPECT_EQ(up->from, collab.id);
  EXPECT_EQ(up->payload, answer_payload);

  // Nesting, an integer, a fraction, a null and a boolean together would show up a server that
  // rebuilds the payload instead of passing it on.
  const nlohmann::json offer_payload = {{"nested", {{"list", {1, 2.5, nullptr, true}}}}, {"type", "Offer"}};
  ASSERT_TRUE(host.client->relay(collab.id, offer_payload));
  auto down = collab.client->receive_as<server::Relay>();
  ASSERT_TRUE(down) << down.message();
  EXPECT_EQ(down->from, host.id);
  EXPECT_EQ(down->payload, offer_payload);

  ASSERT_TRUE(kicked_out(host, collab, "Connection denied by host"));

  // The host goes on: its session is still there, now empty.
  ASSERT_TRUE(host.client->send(client::GetSessionStatus{}));
  auto host_status = host.client->receive_as<server::SessionStatus>();
  ASSERT_TRUE(host_status) << host_status.message();
  EXPECT_EQ(host_status->client_count, 0u);

  // Neither the password nor its hash ever reaches the log.
  const std::string log = server_->output();
  EXPECT_EQ(log.find("correct horse"), std::string::npos);
  // A stored hash begins with its scheme name, so finding that prefix is enough to detect a logged
  // hash whatever its salt and digest.
  EXPECT_EQ(log.find("pbkdf2"), std::string::npos);
}

TEST_F(SignalFlow, JoiningAProtectedSession) {
  struct Case {
    const char* name;
    // nullopt sends no password and is answered with a request for one; an empty string is a guess
    // like any other and is refused as wrong.
    std::optional<std::string> password;
    const char* expected;  // error code, or "joined"
  };
  const Case cases[] = {
      {"no password", std::nullopt, "password_required"},
      {"wrong password", "incorrect", "invalid_password"},
      {"empty password", "", "invalid_password"},
      {"right password", "s3cret", "joined"},
  };
  Host host = registered_host(*server_, {.password = "s3cret"});
  ASSERT_TRUE(host.client);
  // All cases share one host, and the successful one stands last. Its collaborator is dropped at
  // the end of the pass, and the PeerLeft that follows could otherwise disturb the nothing_pending
  // check of a later case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collaborator collab = registered_collaborator(*server_);
    ASSERT_TRUE(collab.client);
    auto answer = collab.client->join(host.session, c.password);
    ASSERT_TRUE(answer) << answer.message();
    // The std::string makes this a comparison of text; two const char* operands would compare
    // addresses.
    if (std::string(c.expected) == "joined") {
      EXPECT_TRUE(std::holds_alternative<server::SessionStatus>(*answer)) << debug(*answer);
      auto joined = host.client->receive_as<server::PeerJoined>();
      ASSERT_TRUE(joined) << joined.message();
      EXPECT_EQ(joined->peer_id, collab.id);
    } else {
      auto* error = std::get_if<server::Error>(&*answer);
      ASSERT_NE(error, nullptr) << debug(*answer);
      EXPECT_EQ(to_string(error->code), c.expected);
      // A refused collaborator is not in the session: the host hears nothing, and it may try again.
      EXPECT_TRUE(nothing_pending(*host.client));
      ASSERT_TRUE(collab.client->send(client::GetSessionStatus{}));
      // Status can be asked for only from within a session, so this error proves that the refused
      // join left no membership behind.
      EXPECT_EQ(next_error_code(*collab.client), "session_not_found");
    }
  }
}

TEST_F(SignalFlow, OpenSessionAcceptsAnyPasswordAndUnknownSessionIsRefused) {
  Host host = registered_host(*server_);
  ASSERT_TRUE(host.client);
  Collaborator with_password = registered_collaborator(*server_);
  auto answer = with_password.client->join(host.session, "whatever");
  ASSERT_TRUE(answer) << answer.message();
  EXPECT_TRUE(std::holds_alternative<server::SessionStatus>(*answer)) << debug(*answer);

  Collaborator lost = registered_collaborator(*server_);
  // A random id names no session, so the refusal comes from the lookup and no password is
  // involved.
  auto refused = lost.client->join(SessionId::random());
  ASSERT_TRUE(refused) << refused.message();
  auto* error = std::get_if<server::Error>(&*refused);
  ASSERT_NE(error, nullptr) << debug(*refused);
  EXPECT_EQ(error->code, ErrorCode::SessionNotFound);
}

TEST_F(SignalFlow, RemoteRegistrationCarriesTheNilSession) {
  auto collab = connect_client(*server_);
  ASSERT_TRUE(collab);
  // Registering gives a collaborator its own id at once, but no session: it belongs to none until
  // it joins.
  auto registered = collab->register_remote();
  ASSERT_TRUE(registered) << registered.message();
  EXPECT_TRUE(registered->session_id.uuid().is_nil());
  EXPECT_FALSE(registered->client_id.uuid().is_nil());
}

TEST_F(SignalFlow, SessionsAreKeptApart) {
  Host host_a = registered_host(*server_);
  Host host_b = registered_host(*server_);
  ASSERT_TRUE(host_a.client && host_b.client);
  EXPECT_NE(host_a.session, host_b.session);
  Collaborator a1 = joined_collaborator(*server_, host_a);
  Collaborator a2 = joined_collaborator(*server_, host_a);
  Collaborator b1 = joined_collaborator(*server_, host_b);
  ASSERT_TRUE(a1.client && a2.client && b1.client);
  const nlohmann::json payload = {{"type", "Offer"}, {"sdp", "x"}};

  struct Case {
    const char* name;
    SignalTestClient* sender;
    ClientId to;
    const char* code;
  };
  // The code depends on the sender's role. A host may relay to the collaborators of its own
  // session, and any other target, itself included, is invalid input. A collaborator may relay
  // only to its own host, so even a2, which shares a1's session, is refused as unauthorized.
  const Case cases[] = {
      {"host to another session's collaborator", host_a.client.get(), b1.id, "invalid_input"},
      {"host to another host", host_a.client.get(), host_b.id, "invalid_input"},
      {"host to itself", host_a.client.get(), host_a.id, "invalid_input"},
      {"host to nobody", host_a.client.get(), ClientId::random(), "invalid_input"},
      {"collaborator to another session's host", a1.client.get(), host_b.id, "unauthorized"},
      {"collaborator to another session's collaborator", a1.client.get(), b1.id, "unauthorized"},
      {"collaborator to a collaborator of its own session", a1.client.get(), a2.id, "unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.sender->relay(c.to, payload));
    EXPECT_EQ(next_error_code(*c.sender), c.code);
  }
  // Kicking follows the same split: a host naming someone outside its session gets invalid_input,
  // while a collaborator may not kick at all, not even within its own session.
  ASSERT_TRUE(host_a.client->send(client::KickClient{b1.id, std::nullopt}));
  EXPECT_EQ(next_error_code(*host_a.client), "invalid_input");
  ASSERT_TRUE(a1.client->send(client::KickClient{a2.id, std::nullopt}));
  EXPECT_EQ(next_error_code(*a1.client), "unauthorized");

  // Nothing was delivered to anyone.
  for (SignalTestClient* bystander :
       {host_a.client.get(), host_b.client.get(), a2.client.get(), b1.client.get()}) {
    // host_a sent refused messages too, but each error was read right after its request, so its
    // connection must be as quiet as the others.
    EXPECT_TRUE(nothing_pending(*bystander));
  }
  // And the refused senders are still connected and served.
  ASSERT_TRUE(b1.client->relay(host_b.id, payload));
  auto delivered = host_b.client->receive_as<server::Relay>();
  ASSERT_TRUE(delivered) << delivered.message();
  EXPECT_EQ(delivered->from, b1.id);
}

TEST_F(SignalFlow, CollaboratorLeavesAndMayJoinAgain) {
  Host host = registered_host(*server_);
  Collaborator collab = joined_collaborator(*server_, host);
  ASSERT_TRUE(collab.client);
  ASSERT_TRUE(collab.client->send(client::LeaveSession{}));
  auto left = host.client->receive_as<server::PeerLeft>();
  ASSERT_TRUE(left) << left.message();
  EXPECT_EQ(left->peer_id, collab.id);
  // Leaving ends the membership but not the connection: the server still answers, and reports the
  // missing session rather than a missing permission.
  ASSERT_TRUE(collab.client->relay(host.id, {{"type", "Answer"}}));
  EXPECT_EQ(next_error_code(*collab.client), "session_not_found");

  // No second registration is needed. The collaborator joins on the same connection and the host
  // sees it return under the same id.
  auto again = collab.client->join(host.session);
  ASSERT_TRUE(again) << again.message();
  EXPECT_TRUE(std::holds_alternative<server::SessionStatus>(*again)) << debug(*again);
  auto joined = host.client->receive_as<server::PeerJoined>();
  ASSERT_TRUE(joined) << joined.message();
  EXPECT_EQ(joined->peer_id, collab.id);
}

TEST_F(SignalFlow, CollaboratorDisconnectIsAnnouncedToTheHost) {
  enum class End { CloseHandshake, CloseFrameThenCut, Drop };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"close frame: at once", End::CloseHandshake},
      {"close frame, then the connection cut as browsers do: at once", End::CloseFrameThenCut},
      {"dropped: once its grace has run out", End::Drop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case keeps an announcement from one case out of the next.
    Host host = registered_host(*server_);
    Collaborator collab = joined_collaborator(*server_, host);
    ASSERT_TRUE(collab.client);
    const ClientId id = collab.id;
    // "At once" is well within the second of grace this server gives a drop.
    auto within = 500ms;
    if (c.end == End::CloseHandshake) {
      ASSERT_TRUE(collab.client->close());
    } else if (c.end == End::CloseFrameThenCut) {
      // The close frame alone marks a deliberate departure, so losing the connection before the
      // handshake completes must not start the grace period.
      ASSERT_TRUE(collab.client->close_frame_then_drop());
    } else {
      collab.client.reset();  // drops the connection without a close frame
      // The place is held for 1 s, so the first 500 ms must stay silent. PeerLeft is then due
      // about half a second later, and the 5 s limit leaves room for a slow machine.
      EXPECT_TRUE(host.client->nothing_within(500ms));
      within = 5s;
    }
    auto left = host.client->receive_as<server::PeerLeft>(within);
    ASSERT_TRUE(left) << left.message();
    EXPECT_EQ(left->peer_id, id);
  }
}

TEST_F(SignalFlow, HostEndingTheSessionKicksAndDisconnectsEveryCollaborator) {
  struct Case {
    const char* name;
    bool leave;  // leave_session, or a close frame
  };
  for (const Case c : {Case{"leave_session", true}, Case{"disconnect", false}}) {
    SCOPED_TRACE(c.name);
    Host host = registered_host(*server_);
    Collaborator one = joined_collaborator(*server_, host);
    Collaborator two = joined_collaborator(*server_, host);
    ASSERT_TRUE(one.client && two.client);
    // A close frame from the host counts as ending the session, so both branches must produce the
    // same reason and the same disconnects below.
    ASSERT_TRUE(c.leave ? host.client->send(client::LeaveSession{}) : host.client->close());
    for (auto* collab : {one.client.get(), two.client.get()}) {
      auto kicked = collab->receive_as<server::Kicked>();
      ASSERT_TRUE(kicked) << kicked.message();
      EXPECT_EQ(kicked->reason, "Host ended the session");
      // Being told is not enough: the server must also close each collaborator's connection after
      // the Kicked message.
      EXPECT_TRUE(closed_within(*collab, 5s));
    }
    // The session is gone for newcomers too.
    Collaborator late = registered_collaborator(*server_);
    auto answer = late.client->join(host.session);
    ASSERT_TRUE(answer) << answer.message();
    auto* error = std::get_if<server::Error>(&*answer);
    ASSERT_NE(error, nullptr) << debug(*answer);
    EXPECT_EQ(error->code, ErrorCode::SessionNotFound);
  }
}

TEST_F(SignalFlow, StatusPingAndWindowList) {
  Host host = registered_host(*server_, {.max_clients = 3, .timeout_secs = 600});
  Collaborator collab = joined_collaborator(*server_, host);
  ASSERT_TRUE(collab.client);

  ASSERT_TRUE(collab.client->send(client::GetSessionStatus{}));
  auto status = collab.client->receive_as<server::SessionStatus>();
  ASSERT_TRUE(status) << status.message();
  EXPECT_EQ(status->session_id, host.session);
  EXPECT_EQ(status->client_count, 1u);
  EXPECT_EQ(status->max_clients, 3u);
  // The countdown has been running since registration, so the exact value depends on timing. With
  // a 600 s timeout, 591 to 600 is accepted, which allows for almost ten seconds of delay.
  EXPECT_GT(status->expires_in_secs, 590u);
  EXPECT_LE(status->expires_in_secs, 600u);
  EXPECT_FALSE(status->password_protected);

  ASSERT_TRUE(collab.client->send(client::Ping{}));
  EXPECT_TRUE(collab.client->receive_as<server::Pong>());

  const std::vector<WindowInfo> windows = {{42, 1000, "Mixer", "Studio", PermissionLevel::Observe, 800, 600}};
  ASSERT_TRUE(host.client->send(client::WindowList{windows}));
  auto list = collab.client->receive_as<server::WindowList>();
  ASSERT_TRUE(list) << list.message();
  EXPECT_EQ(list->windows, windows);
  // Only the host may publish windows. The same list that was just delivered is refused when a
  // collaborator sends it.
  ASSERT_TRUE(collab.client->send(client::WindowList{windows}));
  EXPECT_EQ(next_error_code(*collab.client), "unauthorized");
}

}  // namespace
}  // namespace velarin::testing
