// Each limit is answered with its error code, and the server goes on. Every test starts its own server
// with the limit turned down.

#include <map>

#include <gtest/gtest.h>

#include "flow_helpers.h"
#include "velarin/shared/password.h"

namespace velarin::testing {
namespace {

using namespace std::chrono_literals;

std::string join_code(SignalTestClient& client, SessionId session, std::optional<std::string> password = {}) {
  auto answer = client.join(session, std::move(password));
  if (!answer) return answer.message();
  if (std::holds_alternative<server::SessionStatus>(*answer)) return "joined";
  if (auto* error = std::get_if<server::Error>(&*answer)) return std::string(to_string(error->code));
  return debug(*answer);
}

TEST(SignalLimits, CollaboratorsPerSession) {
  struct Case {
    const char* name;
    std::uint32_t requested;  // 0: no SessionConfig
    std::uint32_t effective;
  };
  const Case cases[] = {
      {"server default without a config", 0, 2},
      {"the host's own limit", 1, 1},
      {"the host's limit is capped", 50, 3},
  };
  auto server = start_server({.args = {"--max-clients", "2", "--max-clients-limit", "3"}});
  ASSERT_TRUE(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host = registered_host(*server, {.max_clients = c.requested});
    ASSERT_TRUE(host.client);
    std::vector<Collaborator> admitted;
    for (std::uint32_t i = 0; i < c.effective; ++i) admitted.push_back(joined_collaborator(*server, host));
    Collaborator extra = registered_collaborator(*server);
    EXPECT_EQ(join_code(*extra.client, host.session), "session_full");
    EXPECT_TRUE(nothing_pending(*host.client));
    // A place frees up when someone leaves.
    ASSERT_TRUE(admitted.front().client->send(client::LeaveSession{}));
    EXPECT_TRUE(host.client->receive_as<server::PeerLeft>());
    EXPECT_EQ(join_code(*extra.client, host.session), "joined");
  }
}

TEST(SignalLimits, SessionExpiryEndsTheSessionForEveryone) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Host host = registered_host(*server, {.timeout_secs = 1});
  Collaborator collab = joined_collaborator(*server, host);
  ASSERT_TRUE(collab.client);

  auto kicked = collab.client->receive_as<server::Kicked>(5s);
  ASSERT_TRUE(kicked) << kicked.message();
  EXPECT_EQ(kicked->reason, "Session expired");
  EXPECT_TRUE(closed_within(*collab.client, 5s));
  EXPECT_EQ(next_error_code(*host.client), "session_expired");
  EXPECT_TRUE(closed_within(*host.client, 5s));

  Collaborator late = registered_collaborator(*server);
  EXPECT_EQ(join_code(*late.client, host.session), "session_not_found");
}

TEST(SignalLimits, FailedJoinsPerAddressAreRateLimited) {
  auto server = start_server({.args = {"--max-failed-joins", "3", "--failed-join-window", "60"}});
  ASSERT_TRUE(server);
  Host host = registered_host(*server, {.password = "pw"});
  ASSERT_TRUE(host.client);

  // Failures count per address, across connections.
  Collaborator first = registered_collaborator(*server);
  Collaborator second = registered_collaborator(*server);
  EXPECT_EQ(join_code(*first.client, SessionId::random()), "session_not_found");
  EXPECT_EQ(join_code(*second.client, host.session, "wrong"), "invalid_password");
  // Asking without a password is how a collaborator learns one is needed: not a failure.
  EXPECT_EQ(join_code(*second.client, host.session), "password_required");
  EXPECT_EQ(join_code(*first.client, host.session, "wrong again"), "invalid_password");
  EXPECT_EQ(join_code(*second.client, host.session, "pw"), "rate_limited");
  EXPECT_EQ(join_code(*first.client, SessionId::random()), "rate_limited");
  EXPECT_TRUE(nothing_pending(*host.client));
  // The connections themselves go on.
  ASSERT_TRUE(first.client->send(client::Ping{}));
  EXPECT_TRUE(first.client->receive_as<server::Pong>());
}

TEST(SignalLimits, FailedJoinsAgeOut) {
  auto server = start_server({.args = {"--max-failed-joins", "1", "--failed-join-window", "2"}});
  ASSERT_TRUE(server);
  Host host = registered_host(*server);
  Collaborator collab = registered_collaborator(*server);
  ASSERT_TRUE(collab.client);
  EXPECT_EQ(join_code(*collab.client, SessionId::random()), "session_not_found");
  EXPECT_EQ(join_code(*collab.client, host.session), "rate_limited");
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(join_code(*collab.client, host.session), "joined");
}

TEST(SignalLimits, PasswordChecksAreBoundedAndAFloodIsRateLimited) {
  auto server = start_server({.args = {"--max-password-checks", "1", "--max-failed-joins", "1000"}});
  ASSERT_TRUE(server);
  // The dearest hash a host may send: each check of it keeps a server thread busy for a while, so the
  // burst below arrives while the first check still runs.
  const std::string cheap = hash_session_password("pw", kPasswordMinIterations);
  SessionConfig config;
  config.password_hash =
      "pbkdf2-sha256$" + std::to_string(kPasswordMaxIterations) + cheap.substr(cheap.find('$', 14));
  auto host = connect_client(*server);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->send(client::Register{ClientType::Host, std::nullopt, config, kProtocolVersion}));
  auto registered = host->receive_as<server::Registered>();
  ASSERT_TRUE(registered) << registered.message();

  std::vector<Collaborator> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(registered_collaborator(*server));
    ASSERT_TRUE(flood.back().client);
  }
  for (auto& c : flood) ASSERT_TRUE(c.client->send(client::JoinSession{registered->session_id, "guess"}));
  std::map<std::string, int> answers;
  for (auto& c : flood) ++answers[next_error_code(*c.client)];
  EXPECT_EQ(answers["invalid_password"] + answers["rate_limited"], 8) << ::testing::PrintToString(answers);
  EXPECT_GE(answers["invalid_password"], 1);
  EXPECT_GE(answers["rate_limited"], 1);
  EXPECT_TRUE(nothing_pending(*host));

  // Once the checks are done, a refused collaborator is heard again.
  EXPECT_EQ(join_code(*flood.back().client, registered->session_id, "again"), "invalid_password");
}

TEST(SignalLimits, IdleConnectionsAreClosedButAnsweringOnesStay) {
  auto server = start_server({.args = {"--idle-timeout", "4"}});
  ASSERT_TRUE(server);
  // This one reads nothing, so it never answers the server's keep-alive ping.
  auto silent = connect_client(*server, {.read = false});
  Host quiet_host = registered_host(*server);
  ASSERT_TRUE(silent && quiet_host.client);
  std::this_thread::sleep_for(6000ms);
  silent->start_reading();
  EXPECT_TRUE(closed_within(*silent, 3s));
  // The host sent nothing either, but its client answered the pings.
  EXPECT_TRUE(quiet_host.client->connected());
  ASSERT_TRUE(quiet_host.client->send(client::GetSessionStatus{}));
  EXPECT_TRUE(quiet_host.client->receive_as<server::SessionStatus>());
}

TEST(SignalLimits, ASlowReaderIsDisconnectedWithoutHoldingUpOthers) {
  // The server's disconnect is a drop: the slow reader's place is kept for a second.
  auto server = start_server({.args = {"--max-queued-messages", "16", "--resume-grace-secs", "1"}});
  ASSERT_TRUE(server);
  Host host = registered_host(*server);
  ASSERT_TRUE(host.client);
  Collaborator fast = joined_collaborator(*server, host);
  // Joins, then stops reading: its socket buffers fill, then its queue.
  Collaborator slow{connect_client(*server, {.read = false}), {}};
  ASSERT_TRUE(slow.client);
  ASSERT_TRUE(
      slow.client->send(client::Register{ClientType::Remote, std::nullopt, std::nullopt, kProtocolVersion}));
  ASSERT_TRUE(slow.client->send(client::JoinSession{host.session, std::nullopt}));
  auto joined = host.client->receive_as<server::PeerJoined>();
  ASSERT_TRUE(joined) << joined.message();
  const ClientId slow_id = joined->peer_id;

  const nlohmann::json big = {{"type", "Offer"}, {"sdp", std::string(60 * 1024, 's')}};
  bool dropped = false;
  for (int i = 0; i < 600 && !dropped; ++i) {
    ASSERT_TRUE(host.client->relay(slow_id, big));
    while (auto frame = host.client->receive(0ms)) {
      auto message = parse_server_message(frame->data);
      if (message && std::holds_alternative<server::PeerLeft>(*message)) {
        EXPECT_EQ(std::get<server::PeerLeft>(*message).peer_id, slow_id);
        dropped = true;
      }
    }
  }
  if (!dropped) {
    auto left = host.client->receive_as<server::PeerLeft>(5s);
    ASSERT_TRUE(left) << left.message();
    EXPECT_EQ(left->peer_id, slow_id);
  }
  // Everyone else is still served. Relays the host sent before the server dropped the slow reader are
  // answered with "not in this session" first.
  ASSERT_TRUE(fast.client->relay(host.id, {{"type", "Answer"}}));
  std::optional<server::Relay> relayed;
  for (int i = 0; i < 1000 && !relayed; ++i) {
    auto message = host.client->receive_message();
    ASSERT_TRUE(message) << message.message();
    if (auto* relay = std::get_if<server::Relay>(&*message)) {
      relayed = *relay;
    } else {
      auto* error = std::get_if<server::Error>(&*message);
      ASSERT_NE(error, nullptr) << debug(*message);
      EXPECT_EQ(error->code, ErrorCode::InvalidInput);
    }
  }
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->from, fast.id);
}

TEST(SignalLimits, ConnectionsBeyondTheLimitAreRefused) {
  auto server = start_server({.args = {"--max-connections", "2"}});
  ASSERT_TRUE(server);
  auto one = connect_client(*server);
  auto two = connect_client(*server);
  ASSERT_TRUE(one && two);
  auto three = SignalTestClient::connect(*server, {.timeout = 3000ms});
  EXPECT_FALSE(three);
  one.reset();
  // The place is free again once the server has seen the first one go.
  bool reconnected = false;
  for (int i = 0; i < 50 && !reconnected; ++i) {
    reconnected = SignalTestClient::connect(*server, {.timeout = 3000ms}).ok();
    if (!reconnected) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reconnected);
}

}  // namespace
}  // namespace velarin::testing

namespace velarin::testing {
namespace {

TEST(SignalShutdown, EveryoneIsToldAndTheServerExitsCleanly) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Host host = registered_host(*server);
  Collaborator collab = joined_collaborator(*server, host);
  ASSERT_TRUE(collab.client);
  EXPECT_EQ(server->stop(), 0);
  for (auto* client : {host.client.get(), collab.client.get()}) {
    EXPECT_EQ(next_error_code(*client), "server_shutdown");
    EXPECT_TRUE(closed_within(*client, std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace velarin::testing
