// Sessions whose host and collaborators are served on different event loops. The server hands
// connections to its loops in turn, so the n-th connection of a fresh server with --loops 2 is on loop
// n % 2; each flow opens its connections in an order that puts them where it needs them, and the log
// (--verbose) shows the collaborator's move to the session's loop.

#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "flow_helpers.h"
#include "options.h"

namespace velarin::testing {
namespace {

using namespace std::chrono_literals;

// Relays `count` numbered payloads from `from` to `to` without waiting, then reads them back in order.
bool moved_to_loop(const SignalServerProcess& server, ClientId who, int loop) {
  return server.wait_for_output(fmt::format("Collaborator {} moves to loop {}", who, loop), 5s);
}

// A connection that only takes a turn, so that the next one lands on the other loop.
std::unique_ptr<SignalTestClient> filler(const SignalServerProcess& server) {
  return connect_client(server);
}

void password_join_admission_and_kick(SignalServerProcess& server) {
  Host host = registered_host(server, {.password = "correct horse"});  // loop 0
  ASSERT_TRUE(host.client);
  Collaborator collab = registered_collaborator(server);  // loop 1
  ASSERT_TRUE(collab.client);

  auto wrong = collab.client->join(host.session, "incorrect");
  ASSERT_TRUE(wrong) << wrong.message();
  auto* error = std::get_if<server::Error>(&*wrong);
  ASSERT_NE(error, nullptr) << debug(*wrong);
  EXPECT_EQ(error->code, ErrorCode::InvalidPassword);
  EXPECT_TRUE(moved_to_loop(server, collab.id, 0));
  EXPECT_TRUE(nothing_pending(*host.client));

  auto answer = collab.client->join(host.session, "correct horse");
  ASSERT_TRUE(answer) << answer.message();
  auto* status = std::get_if<server::SessionStatus>(&*answer);
  ASSERT_NE(status, nullptr) << debug(*answer);
  EXPECT_EQ(status->client_count, 1u);
  auto joined = host.client->receive_as<server::PeerJoined>();
  ASSERT_TRUE(joined) << joined.message();
  EXPECT_EQ(joined->peer_id, collab.id);

  // The host's answer to the request to be let in, then the offer and candidates both ways.
  EXPECT_TRUE(relays_in_order(*collab.client, collab.id, *host.client, host.id, "IceCandidate", 20));
  EXPECT_TRUE(relays_in_order(*host.client, host.id, *collab.client, collab.id, "IceCandidate", 20));

  ASSERT_TRUE(kicked_out(host, collab, "Connection denied by host"));
  ASSERT_TRUE(host.client->send(client::GetSessionStatus{}));
  auto after = host.client->receive_as<server::SessionStatus>();
  ASSERT_TRUE(after) << after.message();
  EXPECT_EQ(after->client_count, 0u);
}

void leave_then_join_a_session_on_its_own_loop(SignalServerProcess& server) {
  Host first = registered_host(server);  // loop 0
  ASSERT_TRUE(first.client);
  Collaborator collab = registered_collaborator(server);  // loop 1
  ASSERT_TRUE(collab.client);
  auto spare = filler(server);            // loop 0
  Host second = registered_host(server);  // loop 1
  ASSERT_TRUE(second.client);

  auto answer = collab.client->join(first.session);
  ASSERT_TRUE(answer && std::holds_alternative<server::SessionStatus>(*answer));
  ASSERT_TRUE(first.client->receive_as<server::PeerJoined>());
  EXPECT_TRUE(moved_to_loop(server, collab.id, 0));
  EXPECT_TRUE(relays_in_order(*collab.client, collab.id, *first.client, first.id, "IceCandidate", 5));

  ASSERT_TRUE(collab.client->send(client::LeaveSession{}));
  auto left = first.client->receive_as<server::PeerLeft>();
  ASSERT_TRUE(left) << left.message();
  EXPECT_EQ(left->peer_id, collab.id);
  ASSERT_TRUE(collab.client->send(client::GetSessionStatus{}));
  EXPECT_EQ(next_error_code(*collab.client), "session_not_found");

  // Back to its own loop, with relays sent right behind the join: they arrive after it, in order.
  ASSERT_TRUE(collab.client->send(client::JoinSession{second.session, std::nullopt}));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(collab.client->relay(second.id, {{"seq", i}}));
  auto status = collab.client->receive_as<server::SessionStatus>();
  ASSERT_TRUE(status) << status.message();
  EXPECT_EQ(status->session_id, second.session);
  EXPECT_TRUE(moved_to_loop(server, collab.id, 1));
  auto joined = second.client->receive_as<server::PeerJoined>();
  ASSERT_TRUE(joined) << joined.message();
  for (int i = 0; i < 20; ++i) {
    auto got = second.client->receive_as<server::Relay>();
    ASSERT_TRUE(got) << got.message();
    EXPECT_EQ(got->payload.value("seq", -1), i);
  }
  EXPECT_TRUE(relays_in_order(*second.client, second.id, *collab.client, collab.id, "IceCandidate", 5));
  EXPECT_TRUE(nothing_pending(*first.client));
}

void session_end_reaches_every_loop(SignalServerProcess& server) {
  Host host = registered_host(server);  // loop 0
  ASSERT_TRUE(host.client);
  Collaborator one = joined_collaborator(server, host);  // loop 1
  ASSERT_TRUE(one.client);
  Collaborator two = joined_collaborator(server, host);  // loop 0
  ASSERT_TRUE(two.client);
  EXPECT_TRUE(moved_to_loop(server, one.id, 0));

  ASSERT_TRUE(host.client->send(client::LeaveSession{}));
  for (Collaborator* c : {&one, &two}) {
    auto kicked = c->client->receive_as<server::Kicked>();
    ASSERT_TRUE(kicked) << kicked.message();
    EXPECT_EQ(kicked->reason, "Host ended the session");
    EXPECT_TRUE(closed_within(*c->client, 5s));
  }
  // The session is gone from every loop: a newcomer on the other loop does not find it.
  Collaborator late = registered_collaborator(server);  // loop 1
  ASSERT_TRUE(late.client);
  auto answer = late.client->join(host.session);
  ASSERT_TRUE(answer) << answer.message();
  auto* error = std::get_if<server::Error>(&*answer);
  ASSERT_NE(error, nullptr) << debug(*answer);
  EXPECT_EQ(error->code, ErrorCode::SessionNotFound);
}

void resume_on_another_loop(SignalServerProcess& server) {
  Host host = registered_host(server);  // loop 0
  ASSERT_TRUE(host.client);
  Collaborator collab = registered_collaborator(server);  // loop 1
  ASSERT_TRUE(collab.client);
  auto answer = collab.client->join(host.session);
  ASSERT_TRUE(answer) << answer.message();
  const auto* status = std::get_if<server::SessionStatus>(&*answer);
  ASSERT_NE(status, nullptr) << debug(*answer);
  ASSERT_TRUE(status->resume_token);
  const std::string token = *status->resume_token;
  ASSERT_TRUE(host.client->receive_as<server::PeerJoined>());

  // Cut off without a word; what the host sends meanwhile is kept for it.
  collab.client.reset();
  ASSERT_TRUE(server.wait_for_output(fmt::format("Collaborator {} lost its connection", collab.id), 10s));
  ASSERT_TRUE(host.client->relay(collab.id, {{"type", "Offer"}, {"seq", -1}}));
  EXPECT_TRUE(nothing_pending(*host.client));

  auto spare = filler(server);          // loop 0
  auto again = connect_client(server);  // loop 1, the session is on loop 0
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->send(client::ResumeSession{token}));
  auto resumed = again->receive_as<server::Resumed>();
  ASSERT_TRUE(resumed) << resumed.message();
  EXPECT_EQ(resumed->client_id, collab.id);
  EXPECT_EQ(resumed->session_id, host.session);
  auto held = again->receive_as<server::Relay>();
  ASSERT_TRUE(held) << held.message();
  EXPECT_EQ(held->payload.value("seq", 0), -1);
  EXPECT_TRUE(
      server.wait_for_output(fmt::format("Collaborator {} resumed session {}", collab.id, host.session), 5s));
  EXPECT_TRUE(relays_in_order(*again, collab.id, *host.client, host.id, "IceCandidate", 10));
  EXPECT_TRUE(relays_in_order(*host.client, host.id, *again, collab.id, "IceCandidate", 10));

  // The token it used is spent, on whichever loop it is shown.
  auto third = connect_client(server);  // loop 0
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->send(client::ResumeSession{token}));
  EXPECT_EQ(next_error_code(*third), "unauthorized");
  auto fourth = connect_client(server);  // loop 1
  ASSERT_TRUE(fourth);
  ASSERT_TRUE(fourth->send(client::ResumeSession{token}));
  EXPECT_EQ(next_error_code(*fourth), "unauthorized");
}

void host_resumes_on_another_loop(SignalServerProcess& server) {
  auto host = connect_client(server);  // loop 0
  ASSERT_TRUE(host);
  auto registered = host->register_host();
  ASSERT_TRUE(registered && registered->resume_token);
  host.reset();
  ASSERT_TRUE(server.wait_for_output(fmt::format("Host {} lost its connection", registered->client_id), 10s));

  // A collaborator arrives while the host is away: the host hears of it when it is back.
  Collaborator collab = registered_collaborator(server);  // loop 1
  ASSERT_TRUE(collab.client);
  auto answer = collab.client->join(registered->session_id);
  ASSERT_TRUE(answer && std::holds_alternative<server::SessionStatus>(*answer));
  auto spare = filler(server);               // loop 0
  auto host_again = connect_client(server);  // loop 1, the session is on loop 0
  ASSERT_TRUE(host_again);
  ASSERT_TRUE(host_again->send(client::ResumeSession{*registered->resume_token}));
  auto resumed = host_again->receive_as<server::Resumed>();
  ASSERT_TRUE(resumed) << resumed.message();
  EXPECT_EQ(resumed->session_id, registered->session_id);
  auto joined = host_again->receive_as<server::PeerJoined>();
  ASSERT_TRUE(joined) << joined.message();
  EXPECT_EQ(joined->peer_id, collab.id);
  EXPECT_TRUE(
      relays_in_order(*host_again, registered->client_id, *collab.client, collab.id, "IceCandidate", 10));
  EXPECT_TRUE(
      relays_in_order(*collab.client, collab.id, *host_again, registered->client_id, "IceCandidate", 10));
  // The host's orderly goodbye, from its loop, ends the session on the other.
  ASSERT_TRUE(host_again->close());
  auto kicked = collab.client->receive_as<server::Kicked>();
  ASSERT_TRUE(kicked) << kicked.message();
}

struct Flow {
  const char* name;
  std::vector<std::string> args;
  std::function<void(SignalServerProcess&)> run;
};

TEST(Loops, FlowsAcrossLoops) {
  const std::vector<std::string> common = {
      "--loops", "2", "--verbose", "--max-failed-joins", "1000", "--resume-grace-secs", "30"};
  const Flow flows[] = {
      {"password join, admission relays both ways in order, kick", {}, password_join_admission_and_kick},
      {"leave, then join a session on its own loop with relays right behind",
       {},
       leave_then_join_a_session_on_its_own_loop},
      {"the host ends the session for collaborators on every loop", {}, session_end_reaches_every_loop},
      {"a dropped collaborator resumes on the loop without its session", {}, resume_on_another_loop},
      {"a dropped host resumes on the loop without its session", {}, host_resumes_on_another_loop},
  };
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.name);
    std::vector<std::string> args = common;
    args.insert(args.end(), flow.args.begin(), flow.args.end());
    auto server = start_server({.args = args});
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_for_output("Serving on 2 event loops", 5s));
    flow.run(*server);
    EXPECT_EQ(server->stop(), 0);
    const std::string log = server->output();
    EXPECT_EQ(log.find("[error]"), std::string::npos) << log;
  }
}

TEST(Loops, FailedJoinLimitIsSharedByEveryLoop) {
  auto server = start_server({.args = {"--loops", "2", "--max-failed-joins", "3"}});
  ASSERT_TRUE(server);
  Host host = registered_host(*server, {.password = "s3cret"});  // loop 0
  ASSERT_TRUE(host.client);
  struct Attempt {
    const char* name;
    bool known_session;
    std::optional<std::string> password;
    const char* expected;
  };
  // The guesser's connections alternate between the loops: 1, 0, 1, 0, 1.
  const Attempt attempts[] = {
      {"wrong password, answered on the session's loop", true, "guess", "invalid_password"},
      {"unknown session, answered on its own loop", false, std::nullopt, "session_not_found"},
      {"wrong password again", true, "guess 2", "invalid_password"},
      {"the right password, too late", true, "s3cret", "rate_limited"},
      {"an unknown session, too late", false, std::nullopt, "rate_limited"},
  };
  std::vector<Collaborator> guessers;
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.name);
    guessers.push_back(registered_collaborator(*server));
    ASSERT_TRUE(guessers.back().client);
    auto answer =
        guessers.back().client->join(a.known_session ? host.session : SessionId::random(), a.password);
    ASSERT_TRUE(answer) << answer.message();
    auto* error = std::get_if<server::Error>(&*answer);
    ASSERT_NE(error, nullptr) << debug(*answer);
    EXPECT_EQ(to_string(error->code), a.expected);
  }
  EXPECT_TRUE(nothing_pending(*host.client));
}

TEST(Loops, TheOption) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    const char* value;  // none: the option left out
    std::size_t loops;  // 0: refused
  };
  const Case cases[] = {{nullptr, cores}, {"1", 1}, {"3", 3}, {"256", 256}, {"0", 0}, {"257", 0}, {"two", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "left out");
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--cert", "c.pem", "--key", "k.pem"};
    if (c.value) {
      args.push_back("--loops");
      args.push_back(c.value);
    }
    auto parsed = signal::parse_options(args);
    if (c.loops == 0) {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.message().find("--loops"), std::string::npos) << parsed.message();
    } else {
      ASSERT_TRUE(parsed) << parsed.message();
      EXPECT_EQ(parsed->loops, c.loops);
    }
  }
}

TEST(Loops, OneLoopOnRequestAndOnePerCoreByDefault) {
  auto one = start_server({.args = {"--loops", "1"}});
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->wait_for_output("Serving on 1 event loop\n", 5s));
  auto per_core = start_server();
  ASSERT_TRUE(per_core);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_TRUE(per_core->wait_for_output(fmt::format("Serving on {} event loop", cores), 5s));
}

}  // namespace
}  // namespace velarin::testing
