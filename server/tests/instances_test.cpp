// Three velarin-signal processes sharing sessions through a private redis-server, everything on
// loopback: the host on instance 1, collaborators on instances 2 and 3.

#include <chrono>
#include <csignal>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow_helpers.h"
#include "redis/redis_server_process.h"

namespace velarin::testing {
namespace {

using namespace std::chrono_literals;

// Nothing runs until a test calls start(). Its assertions return from start() alone, so tests wrap
// the call in ASSERT_NO_FATAL_FAILURE to stop as well.
struct Instances : ::testing::Test {
  // Extra server options for every instance.
  void start(std::vector<std::string> extra = {}) {
    // A test may call start() more than once. The old servers go first, while the Redis they are
    // connected to still exists.
    servers.clear();
    redis.reset();
    auto started = RedisServerProcess::start();
    ASSERT_TRUE(started) << started.message();
    redis = std::move(*started);
    for (int i = 0; i < 3; ++i) {
      SignalServerOptions options;
      options.args = {"--redis", redis->url()};
      options.args.insert(options.args.end(), extra.begin(), extra.end());
      auto server = start_server(options);
      ASSERT_TRUE(server);
      // A collaborator on another instance reaches the host's session through Redis, so no test
      // begins before each server has its inbox connection.
      ASSERT_TRUE(server->wait_for_output("Connected to Redis (inbox)", 10s)) << server->output();
      servers.push_back(std::move(server));
    }
  }
  // Counts from 1 as the tests speak of them: instance(1) is servers[0]. at() throws for a number
  // outside 1 to 3.
  SignalServerProcess& instance(int n) { return *servers.at(n - 1); }

  // A collaborator on `on` joined to the host's session; its session_status is kept for its token.
  struct Joined {
    Collaborator c;
    // Left as constructed when the join is refused, so check resume_token before using it.
    server::SessionStatus status;
  };
  // Registers on `on`, joins, and takes the resulting peer_joined off the host's connection, so
  // later reads from the host start after it. It returns a value and therefore can only use
  // EXPECT: a failed step is recorded but the caller goes on, and must check c.client before using
  // it.
  Joined join(SignalServerProcess& on, Host& host, std::optional<std::string> password = std::nullopt) {
    Joined j{registered_collaborator(on), {}};
    if (!j.c.client) return j;
    auto answer = j.c.client->join(host.session, password);
    EXPECT_TRUE(answer && std::holds_alternative<server::SessionStatus>(*answer))
        << (answer ? debug(*answer) : answer.message());
    if (answer && std::holds_alternative<server::SessionStatus>(*answer)) {
      j.status = std::get<server::SessionStatus>(*answer);
    }
    auto joined = host.client->receive_as<server::PeerJoined>();
    EXPECT_TRUE(joined && joined->peer_id == j.c.id) << (joined ? "" : joined.message());
    // Compares addresses to see whether `on` is instance 1, where a join to a host on that same
    // instance is local and has no such log line to wait for. The id in the text keeps another
    // collaborator's line from matching.
    if (&on != &instance(1)) {
      // Went through instance 1, where the session lives, not a session of its own instance's.
      EXPECT_TRUE(on.wait_for_output("Collaborator " + j.c.id.to_string() + " goes to instance", 2s))
          << on.output();
    }
    return j;
  }

  // Declared before the servers so that it is destroyed after them.
  std::unique_ptr<RedisServerProcess> redis;
  std::vector<std::unique_ptr<SignalServerProcess>> servers;
};

// One row of the table: `registration` shapes the host's session and also supplies the password
// for the two joins made before `run`. An ASSERT inside `run` leaves that lambda only, so the rows
// after it still get their turn.
struct Flow {
  const char* name;
  HostRegistration registration;
  std::function<void(Instances&, Host&, Instances::Joined&, Instances::Joined&)> run;
};

const Flow kFlows[] = {
    {"offer, answer and candidates both ways, each sender's messages in order",
     {},
     [](Instances&, Host& host, Instances::Joined& two, Instances::Joined& three) {
       EXPECT_TRUE(relays_in_order(*host.client, host.id, *two.c.client, two.c.id, "offer", 1));
       EXPECT_TRUE(relays_in_order(*two.c.client, two.c.id, *host.client, host.id, "answer", 1));
       EXPECT_TRUE(relays_in_order(*host.client, host.id, *three.c.client, three.c.id, "candidate", 40));
       EXPECT_TRUE(relays_in_order(*three.c.client, three.c.id, *host.client, host.id, "candidate", 40));
     }},
    {"input from collaborators on two instances reaches the host in order",
     {},
     [](Instances&, Host& host, Instances::Joined& two, Instances::Joined& three) {
       EXPECT_TRUE(relays_in_order(*two.c.client, two.c.id, *host.client, host.id, "mouse_move", 100));
       EXPECT_TRUE(relays_in_order(*three.c.client, three.c.id, *host.client, host.id, "key_down", 100));
     }},
    {"a collaborator relays only to its host, and hears why not",
     {},
     [](Instances&, Host&, Instances::Joined& two, Instances::Joined& three) {
       // Both are in the same session, yet a relay between collaborators is refused. The
       // successful return says only that the message was sent; the refusal arrives as an error
       // message.
       ASSERT_TRUE(two.c.client->relay(three.c.id, {{"type", "offer"}}));
       EXPECT_EQ(next_error_code(*two.c.client), "unauthorized");
       // The error was read first, so the relay had already been refused when this ping goes out.
       EXPECT_TRUE(nothing_pending(*three.c.client));
     }},
    {"the window list and status reach collaborators on every instance",
     {},
     [](Instances&, Host& host, Instances::Joined& two, Instances::Joined& three) {
       ASSERT_TRUE(host.client->send(client::WindowList{{WindowInfo{.window_id = 7, .title = "Mixer"}}}));
       for (auto* c : {two.c.client.get(), three.c.client.get()}) {
         auto list = c->receive_as<server::WindowList>();
         ASSERT_TRUE(list) << list.message();
         ASSERT_EQ(list->windows.size(), 1u);
         EXPECT_EQ(list->windows[0].title, "Mixer");
       }
       ASSERT_TRUE(three.c.client->send(client::GetSessionStatus{}));
       auto status = three.c.client->receive_as<server::SessionStatus>();
       ASSERT_TRUE(status) << status.message();
       // Two and three are counted, the host is not.
       EXPECT_EQ(status->client_count, 2u);
     }},
    {"password join: the right one on 2 and 3, a wrong one refused; a full session refuses the next",
     {.password = "s3cret", .max_clients = 3},
     [](Instances& t, Host& host, Instances::Joined&, Instances::Joined&) {
       // Two places of three are already taken by the joins made before the flow. The refused
       // attempts here must not use up the last one.
       Collaborator wrong = registered_collaborator(t.instance(3));
       auto refused = wrong.client->join(host.session, std::string("nope"));
       ASSERT_TRUE(refused);
       ASSERT_TRUE(std::holds_alternative<server::Error>(*refused)) << debug(*refused);
       EXPECT_EQ(std::get<server::Error>(*refused).code, ErrorCode::InvalidPassword);
       Collaborator none = registered_collaborator(t.instance(2));
       auto unasked = none.client->join(host.session);
       ASSERT_TRUE(unasked && std::holds_alternative<server::Error>(*unasked));
       EXPECT_EQ(std::get<server::Error>(*unasked).code, ErrorCode::PasswordRequired);
       // Takes the last place: 2 + 1 = 3, the session's max_clients. The next join has the right
       // password and still gets SessionFull.
       auto third = t.join(t.instance(2), host, std::string("s3cret"));
       EXPECT_EQ(third.status.client_count, 3u);
       Collaborator late = registered_collaborator(t.instance(3));
       auto full = late.client->join(host.session, std::string("s3cret"));
       ASSERT_TRUE(full && std::holds_alternative<server::Error>(*full));
       EXPECT_EQ(std::get<server::Error>(*full).code, ErrorCode::SessionFull);
       // join() has already read the peer_joined for `third`, so anything found here would come
       // from one of the three refused joins.
       EXPECT_TRUE(nothing_pending(*host.client)) << "refused joins are not announced";
     }},
    {"an unknown session is not found on any instance",
     {},
     [](Instances& t, Host&, Instances::Joined&, Instances::Joined&) {
       Collaborator c = registered_collaborator(t.instance(2));
       auto answer = c.client->join(SessionId::random());
       ASSERT_TRUE(answer && std::holds_alternative<server::Error>(*answer));
       EXPECT_EQ(std::get<server::Error>(*answer).code, ErrorCode::SessionNotFound);
     }},
    {"kick: the host removes the collaborator on 2, who is told and closed; 3 goes on",
     {},
     [](Instances&, Host& host, Instances::Joined& two, Instances::Joined& three) {
       ASSERT_TRUE(kicked_out(host, two.c, "bye"));
       // kicked_out has read the host's peer_left, so the relays are what the host receives next.
       EXPECT_TRUE(relays_in_order(*three.c.client, three.c.id, *host.client, host.id, "still", 3));
     }},
    {"leave: the collaborator on 3 leaves and the host hears it",
     {},
     [](Instances&, Host& host, Instances::Joined&, Instances::Joined& three) {
       ASSERT_TRUE(three.c.client->send(client::LeaveSession{}));
       auto left = host.client->receive_as<server::PeerLeft>();
       ASSERT_TRUE(left) << left.message();
       EXPECT_EQ(left->peer_id, three.c.id);
       // Leaving ends the membership but not the connection, unlike a kick: the server still
       // answers here, with an error.
       ASSERT_TRUE(three.c.client->send(client::GetSessionStatus{}));
       EXPECT_EQ(next_error_code(*three.c.client), "session_not_found");
     }},
    {"session end: the host leaves and collaborators on 2 and 3 are told and closed",
     {},
     [](Instances&, Host& host, Instances::Joined& two, Instances::Joined& three) {
       // The same message that takes a lone collaborator out ends the whole session when the host
       // sends it.
       ASSERT_TRUE(host.client->send(client::LeaveSession{}));
       for (auto* c : {two.c.client.get(), three.c.client.get()}) {
         auto kicked = c->receive_as<server::Kicked>();
         ASSERT_TRUE(kicked) << kicked.message();
         EXPECT_EQ(kicked->reason, "Host ended the session");
         EXPECT_TRUE(closed_within(*c, 5s));
       }
     }},
    {"expiry: the session's time runs out for everyone",
     {.timeout_secs = 3},
     [](Instances&, Host& host, Instances::Joined& two, Instances::Joined& three) {
       for (auto* c : {two.c.client.get(), three.c.client.get()}) {
         // The session lasts 3 seconds, so 8 leaves about 5 to spare for the notice to cross
         // instances.
         auto kicked = c->receive_as<server::Kicked>(8000ms);
         ASSERT_TRUE(kicked) << kicked.message();
         EXPECT_EQ(kicked->reason, "Session expired");
       }
       // Collaborators get a Kicked message, but the host learns of the expiry through an error.
       EXPECT_EQ(next_error_code(*host.client), "session_expired");
     }},
};

TEST_F(Instances, FlowsWithTheHostOnOneAndCollaboratorsOnTwoAndThree) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The flows share the running servers but each gets a new host and session, so a kick or an
  // ended session does not carry over. Failed joins are counted by address, so rows that add many
  // wrong passwords or unknown sessions can push later ones into the limit.
  for (const Flow& flow : kFlows) {
    SCOPED_TRACE(flow.name);
    Host host = registered_host(instance(1), flow.registration);
    ASSERT_TRUE(host.client);
    auto two = join(instance(2), host, flow.registration.password);
    auto three = join(instance(3), host, flow.registration.password);
    // join() does not stop the test on failure, and the flows dereference both clients unchecked.
    ASSERT_TRUE(two.c.client && three.c.client);
    flow.run(*this, host, two, three);
  }
}

TEST_F(Instances, FailedJoinsOnOneInstanceCountOnAnother) {
  ASSERT_NO_FATAL_FAILURE(start({"--max-failed-joins", "4"}));
  Host host = registered_host(instance(1), {.password = "right"});
  Collaborator guesser = registered_collaborator(instance(2));
  // With a limit of 4, attempts 0 to 3 are still answered as wrong passwords. The fifth, made
  // below on a new connection to another instance, is the first to be rate limited.
  for (int i = 0; i < 4; ++i) {
    auto answer = guesser.client->join(host.session, std::string("wrong"));
    ASSERT_TRUE(answer && std::holds_alternative<server::Error>(*answer));
    EXPECT_EQ(std::get<server::Error>(*answer).code, ErrorCode::InvalidPassword) << i;
  }
  Collaborator elsewhere = registered_collaborator(instance(3));
  auto answer = elsewhere.client->join(host.session, std::string("wrong"));
  ASSERT_TRUE(answer && std::holds_alternative<server::Error>(*answer));
  EXPECT_EQ(std::get<server::Error>(*answer).code, ErrorCode::RateLimited);
  // Guessing session codes spreads no better: the count is per address wherever the session is.
  Collaborator coder = registered_collaborator(instance(2));
  // Below the limit a random session id would give SessionNotFound; here the limit answers first.
  auto code = coder.client->join(SessionId::random());
  ASSERT_TRUE(code && std::holds_alternative<server::Error>(*code));
  EXPECT_EQ(std::get<server::Error>(*code).code, ErrorCode::RateLimited);
}

TEST_F(Instances, CollaboratorsOfAnInstanceThatGoesResumeThroughAnother) {
  struct Case {
    const char* name;
    int signal;
    bool told;  // an orderly shutdown says so before closing
  };
  // Each case needs its own start(), because the one before leaves instance 2 dead. The 30 second
  // grace keeps the collaborator's place while the test waits for the close and reconnects.
  for (const Case& c : {Case{"killed", SIGKILL, false}, Case{"shut down", SIGTERM, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start({"--resume-grace-secs", "30"}));
    Host host = registered_host(instance(1));
    auto two = join(instance(2), host);
    auto three = join(instance(3), host);
    ASSERT_TRUE(two.status.resume_token);
    // A session that lives on the instance going away, with a collaborator on another.
    Host doomed = registered_host(instance(2));
    // Its own instance, 3, stays up while the session's instance goes. A killed process cannot
    // send a goodbye, so in that case the server_shutdown expected below has to come from instance
    // 3.
    auto orphan = join(instance(3), doomed);

    ASSERT_EQ(kill(instance(2).pid(), c.signal), 0);
    if (c.told) {
      EXPECT_EQ(next_error_code(*two.c.client), "server_shutdown");
    }
    EXPECT_TRUE(closed_within(*two.c.client, 5s));

    // Instance 3 did not serve this collaborator before and does not hold its session either, so
    // the token has to work across instances.
    auto back = connect_client(instance(3));
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->send(client::ResumeSession{*two.status.resume_token}));
    auto resumed = back->receive_as<server::Resumed>();
    ASSERT_TRUE(resumed) << resumed.message() << "\n" << instance(3).output() << instance(1).output();
    // Keeping the old id is what lets the host go on relaying to two.c.id without hearing of a
    // change.
    EXPECT_EQ(resumed->client_id, two.c.id);
    EXPECT_EQ(resumed->session_id, host.session);

    EXPECT_TRUE(relays_in_order(*host.client, host.id, *back, two.c.id, "offer", 5));
    EXPECT_TRUE(relays_in_order(*back, two.c.id, *host.client, host.id, "answer", 5));
    EXPECT_TRUE(relays_in_order(*three.c.client, three.c.id, *host.client, host.id, "input", 5));

    // The session that lived there is over for its collaborator elsewhere.
    EXPECT_EQ(next_error_code(*orphan.c.client), "server_shutdown");
    EXPECT_TRUE(closed_within(*orphan.c.client, 5s));
    // Instance 1 notices instance 2 is gone; the resumed collaborator stays.
    if (!c.told) {
      // An orderly shutdown is announced, so this line is awaited only after a kill.
      ASSERT_TRUE(instance(1).wait_for_output("stopped answering", 10s)) << instance(1).output();
    }
    // Repeated once instance 1 has given up on instance 2, to show that this does not take the
    // resumed collaborator out too.
    EXPECT_TRUE(relays_in_order(*host.client, host.id, *back, two.c.id, "candidate", 3));
    EXPECT_TRUE(nothing_pending(*host.client)) << "no peer_left for a collaborator that came back";
  }
}

TEST_F(Instances, ACollaboratorOfAKilledInstanceThatNeverReturnsLeavesAfterItsGrace) {
  ASSERT_NO_FATAL_FAILURE(start({"--resume-grace-secs", "2"}));
  Host host = registered_host(instance(1));
  auto two = join(instance(2), host);
  ASSERT_EQ(kill(instance(2).pid(), SIGKILL), 0);
  // Covers two waits in a row: other tests allow 10 seconds for noticing a dead instance, and the
  // grace adds 2, which makes 12 of the 15.
  auto left = host.client->receive_as<server::PeerLeft>(15000ms);
  ASSERT_TRUE(left) << left.message();
  EXPECT_EQ(left->peer_id, two.c.id);
}

TEST_F(Instances, WithoutRedisLocalSessionsGoOnAndCrossInstanceJoinsAreRefusedUntilItIsBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  Host host = registered_host(instance(1));
  // One collaborator beside the host and one on another instance: the outage must leave the first
  // untouched and cut off the second.
  auto local = join(instance(1), host);
  auto remote = join(instance(2), host);

  redis->stop();
  // Relays and joins tried before the loss is noticed could end differently, so the checks wait
  // for the log line.
  ASSERT_TRUE(instance(2).wait_for_output("trying again in", 5s));
  const auto down_since = std::chrono::steady_clock::now();

  EXPECT_TRUE(relays_in_order(*host.client, host.id, *local.c.client, local.c.id, "offer", 5));
  EXPECT_TRUE(relays_in_order(*local.c.client, local.c.id, *host.client, host.id, "input", 5));
  auto another_local = join(instance(1), host);
  EXPECT_TRUE(
      relays_in_order(*another_local.c.client, another_local.c.id, *host.client, host.id, "answer", 2));

  Collaborator refused = registered_collaborator(instance(3));
  auto answer = refused.client->join(host.session);
  ASSERT_TRUE(answer && std::holds_alternative<server::Error>(*answer)) << debug(*answer);
  // InternalError and not SessionNotFound: the session still exists, and the joiner should not be
  // told that it is gone.
  EXPECT_EQ(std::get<server::Error>(*answer).code, ErrorCode::InternalError);
  EXPECT_NE(std::get<server::Error>(*answer).message.find("cannot be reached"), std::string::npos);
  // The collaborator already on instance 2 is told its message could not go, and the host's to it too.
  ASSERT_TRUE(remote.c.client->relay(host.id, {{"type", "input"}}));
  EXPECT_EQ(next_error_code(*remote.c.client), "internal_error");
  ASSERT_TRUE(host.client->relay(remote.c.id, {{"type", "offer"}}));
  EXPECT_EQ(next_error_code(*host.client), "internal_error");

  // Keeps Redis away for at least 5 seconds after the loss was noticed. Time spent on the checks
  // above counts, so this sleeps for the rest or not at all.
  std::this_thread::sleep_until(down_since + 5s);
  // The servers got the Redis URL on their command line, so it has to come back at the same
  // address.
  ASSERT_TRUE(redis->restart());
  for (auto* s : {&instance(1), &instance(2), &instance(3)}) {
    ASSERT_TRUE(s->wait_for_output("Redis (commands) at", 1s));
    ASSERT_TRUE(s->wait_for_output("is back after", 15s)) << s->output();
  }
  // Bounded: the instances write their keys again as they reconnect.
  bool joined = false;
  // Up to 20 tries with 250 ms between them, about 5 seconds of pauses. Each try registers a new
  // collaborator.
  for (int attempt = 0; attempt < 20 && !joined; ++attempt) {
    Collaborator again = registered_collaborator(instance(3));
    auto retry = again.client->join(host.session);
    joined = retry && std::holds_alternative<server::SessionStatus>(*retry);
    if (!joined) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(joined);
  // Takes the retry's peer_joined off the host's connection before the relays below are read from
  // it.
  ASSERT_TRUE(host.client->receive_as<server::PeerJoined>());
  // `remote` joined before the outage and has not rejoined: its membership has to survive it.
  EXPECT_TRUE(relays_in_order(*host.client, host.id, *remote.c.client, remote.c.id, "offer", 5));
  EXPECT_TRUE(relays_in_order(*remote.c.client, remote.c.id, *host.client, host.id, "answer", 5));
}

TEST_F(Instances, MalformedMessagesOnAnInstancesChannelAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(start());
  static const std::regex kName(R"(as instance (\w+))");
  std::smatch name;
  // Kept in a named string because the match results point into it.
  const std::string output = instance(1).output();
  ASSERT_TRUE(std::regex_search(output, name, kName)) << output;
  const std::string channel = "velarin:inbox:" + name[1].str();
  // From text that is not JSON, through JSON that is not an object, to objects with wrong types,
  // missing fields or links that were not opened.
  const char* kJunk[] = {
      "not json",
      "[1,2,3]",
      R"({"k":"frame","from":"x","link":-1,"text":"{}"})",
      R"({"k":"adopt","from":"x","link":1,"addr":5,"frames":[]})",
      R"({"k":"adopt","from":"x","link":2,"addr":"1.2.3.4","frames":["{}"],"client":"nope"})",
      R"({"k":"open","from":"x","link":3,"addr":"1.2.3.4","frames":[7,"not a frame"]})",
      R"({"k":"gone","from":"x","link":3,"orderly":"yes"})",
      R"({"k":"deliver","link":99,"text":5})",
      R"({"k":"close","link":99,"reason":[]})",
      R"({"k":"frame","link":4})",
  };
  for (const char* junk : kJunk) ASSERT_TRUE(redis->cli({"PUBLISH", channel, junk})) << junk;
  // Waits for one such line, not one for each message; the session below shows that the instance
  // still works after them.
  EXPECT_TRUE(instance(1).wait_for_output("Ignored a malformed", 5s));

  Host host = registered_host(instance(1));
  auto two = join(instance(2), host);
  EXPECT_TRUE(relays_in_order(*host.client, host.id, *two.c.client, two.c.id, "offer", 3));
  EXPECT_TRUE(relays_in_order(*two.c.client, two.c.id, *host.client, host.id, "answer", 3));
  EXPECT_TRUE(instance(1).running());
}

TEST_F(Instances, AnInstanceTakenForDeadAfterAStallHasItsCollaboratorsResume) {
  ASSERT_NO_FATAL_FAILURE(start({"--resume-grace-secs", "30"}));
  Host host = registered_host(instance(1));
  auto two = join(instance(2), host);
  ASSERT_TRUE(two.status.resume_token);

  // A stopped process keeps its sockets open, so instance 1 can tell only from the missing
  // answers.
  ASSERT_EQ(kill(instance(2).pid(), SIGSTOP), 0);
  // The result is kept and asserted after SIGCONT; a failed assertion here would return with the
  // process still stopped.
  const bool noticed = instance(1).wait_for_output("stopped answering", 10s);
  ASSERT_EQ(kill(instance(2).pid(), SIGCONT), 0);
  ASSERT_TRUE(noticed) << instance(1).output();

  // Its next message finds no place at the session's instance: the connection starts over.
  ASSERT_TRUE(two.c.client->relay(host.id, {{"type", "input"}}));
  EXPECT_TRUE(closed_within(*two.c.client, 5s));
  // Back to the same instance, which is running again. The waits before this are bounded by 10 and
  // 5 seconds, well inside the 30 second grace.
  auto back = connect_client(instance(2));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->send(client::ResumeSession{*two.status.resume_token}));
  auto resumed = back->receive_as<server::Resumed>();
  ASSERT_TRUE(resumed) << resumed.message();
  EXPECT_EQ(resumed->client_id, two.c.id);
  EXPECT_TRUE(relays_in_order(*host.client, host.id, *back, two.c.id, "offer", 3));
  EXPECT_TRUE(relays_in_order(*back, two.c.id, *host.client, host.id, "answer", 3));
}

}  // namespace
}  // namespace velarin::testing
