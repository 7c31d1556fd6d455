// The host session against a scripted server: the registration replies, frames and failures a real
// signaling server would not produce on demand.

#include <boost/url/parse.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "session_test_base.h"
#include "support/scripted_server.h"
#include "velarin/shared/messages.h"
#include "velarin/shared/password.h"

namespace velarin::app::testing {
namespace {

namespace asio = boost::asio;
using Kind = Received::Kind;
using namespace std::chrono_literals;

// Taking a ServerMessage lets callers pass one of the server:: message types directly; it is
// converted on the way in.
std::string server_text(ServerMessage message) {
  return to_json(message);
}

// The replies are taken by value so that the coroutine's frame owns them across its suspensions.
// With an empty list the peer reads the registration and stays silent on an open connection, which
// leaves the host nothing but its own time limit.
asio::awaitable<void> reply_then_hold(ScriptedPeer& peer, std::vector<std::string> replies) {
  co_await peer.read_text();
  for (auto& r : replies) co_await peer.send_text(r);
  co_await peer.read_until_closed();
}

// This lambda is no coroutine itself: it passes a copy of the texts on, so the running coroutine
// does not depend on the lambda staying alive.
ScriptedServer::Script replies(std::vector<std::string> texts) {
  return [texts](ScriptedPeer& p) { return reply_then_hold(p, texts); };
}

// One step may combine several actions. play() takes them in a fixed order, whatever is set:
// pause, text, ping, close.
struct Step {
  std::optional<std::string> text;
  std::optional<std::string> ping;
  std::chrono::milliseconds pause{0};
  bool close = false;
};
Step text(std::string t) {
  return Step{std::move(t), std::nullopt, std::chrono::milliseconds(0), false};
}
Step ping(std::string payload) {
  return Step{std::nullopt, std::move(payload), std::chrono::milliseconds(0), false};
}
Step close_after(std::chrono::milliseconds pause) {
  return Step{std::nullopt, std::nullopt, pause, true};
}

// Answers the registration, then keeps reading in the background while the steps run, so that the
// host's texts, pings and closing frame are recorded whatever the script is doing. With no steps
// it gives a plain registered session that stays up.
asio::awaitable<void> play(ScriptedPeer& peer, std::vector<Step> steps) {
  co_await peer.read_text();
  std::string registered = registered_text(kSession);
  co_await peer.send_text(std::move(registered));
  peer.start_reading();
  for (auto& s : steps) {
    if (s.pause.count()) co_await peer.pause(s.pause);
    if (s.text) co_await peer.send_text(*s.text);
    if (s.ping) co_await peer.ping(*s.ping);
    if (s.close) co_await peer.close();
  }
}

// The function shares its name with the namespace of SessionEnd and Admit. Both can be used side
// by side, because lookup of a name before :: passes over functions.
ScriptedServer::Script session(std::vector<Step> steps) {
  return [steps](ScriptedPeer& p) { return play(p, steps); };
}

// Closes without reading, so the registration goes unanswered and the host meets the close while
// it waits for the reply.
asio::awaitable<void> close_at_once(ScriptedPeer& peer) {
  co_await peer.close();
}

using SessionScripted = SessionTest;

// Each row plays one reply to the registration and checks the outcome of start() together with the
// complete list of host log lines, so an extra line fails as well as a missing one.
TEST_F(SessionScripted, RegistrationReplies) {
  const std::string status =
      server_text(server::SessionStatus{*SessionId::parse(kSession), 0, 8, 3600, false, {}});
  const std::string rate_limited =
      server_text(server::Error{ErrorCode::RateLimited, "Too many registrations"});
  // Taken from the parser itself, so the row checks that its text is passed on unchanged without
  // fixing the wording here.
  const std::string parse_error = parse_server_message("hello there").message();
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    // The same text is expected from handle.message(), compared in full and not as a part.
    std::optional<std::string> error;  // none: registered
    std::vector<std::string> lines_after_connecting;
  };
  const Case cases[] = {
      {"an error reply ends the start with the server's code and text",
       replies({rate_limited}),
       "Server error: rate_limited - Too many registrations",
       {"[app_lib::host] [ERROR] Registration failed: rate_limited - Too many registrations"}},
      {"text that is no message ends the start with the parser's text",
       replies({"hello there"}),
       parse_error,
       {}},
      {"a close right after the handshake",
       close_at_once,
       "Connection closed",
       {"[app_lib::host] [ERROR] Connection closed during registration"}},
      {"a server that never answers", replies({}), std::string(session::kRegistrationTimedOut), {}},
      // Last: the session it starts keeps the fake media busy once its handle is dropped.
      {"a session status before registered is passed over",
       replies({status, registered_text(kSession)}),
       std::nullopt,
       {"[app_lib::host] [INFO] Successfully registered with session ID: " + kSession}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    ScriptedServer server(localhost, c.script);
    auto timing = fast_timing();
    // Only the server that never answers runs into this limit; the short value keeps that row from
    // waiting for the normal one.
    timing.registration_limit = 500ms;
    auto handle = start(server.endpoint(), std::nullopt, timing);
    if (c.error) {
      ASSERT_FALSE(handle.ok());
      EXPECT_EQ(handle.message(), *c.error);
      EXPECT_TRUE(media->calls().empty()) << "nothing is assembled after a failed registration";
    } else {
      ASSERT_TRUE(handle.ok()) << handle.message();
      EXPECT_EQ(handle->session_id(), kSession);
    }
    // The connecting line is expected in every row, failures included, since in all of them the
    // connection itself succeeds. It names the endpoint, which differs from server to server, so
    // it is built here and not in the table.
    auto expected = std::vector<std::string>{"[app_lib::host] [INFO] Connecting to signaling server: " +
                                             server.endpoint()};
    expected.insert(expected.end(), c.lines_after_connecting.begin(), c.lines_after_connecting.end());
    EXPECT_EQ(host_lines(), expected);
  }
}

// The first half registers without a password and expects a null config; the second expects a
// config whose password_hash fits the password. The inner block ends the first session and its
// server before the second pair starts.
TEST_F(SessionScripted, RegistrationCarriesTheHashOfAPasswordOnly) {
  {
    ScriptedServer server(localhost, replies({registered_text(kSession)}));
    auto handle = start(server.endpoint());
    ASSERT_TRUE(handle.ok()) << handle.message();
    ASSERT_TRUE(server.recording().wait_for(Kind::text, 1));
    // Compared as a whole string, which also pins the order of the keys and that session_id and
    // config are sent as null and not left out.
    EXPECT_EQ(
        server.recording().texts().at(0),
        R"({"type":"register","client_type":"host","session_id":null,"config":null,"protocol_version":1})");
  }
  ScriptedServer server(localhost, replies({registered_text(kSession)}));
  auto handle = start(server.endpoint(), "correct horse");
  ASSERT_TRUE(handle.ok()) << handle.message();
  ASSERT_TRUE(server.recording().wait_for(Kind::text, 1));
  auto sent = nlohmann::json::parse(server.recording().texts().at(0));
  EXPECT_EQ(sent["type"], "register");
  EXPECT_EQ(sent["client_type"], "host");
  EXPECT_TRUE(sent["session_id"].is_null());
  EXPECT_EQ(sent["protocol_version"], 1);
  const auto& config = sent["config"];
  EXPECT_TRUE(config["name"].is_null());
  ASSERT_TRUE(config["password_hash"].is_string());
  // The hash is judged by verifying against it, once with the right password and once with a wrong
  // one. The second check keeps a verifier that accepts anything from passing the test.
  EXPECT_TRUE(verify_session_password("correct horse", config["password_hash"].get<std::string>()));
  EXPECT_FALSE(verify_session_password("wrong horse", config["password_hash"].get<std::string>()));
  EXPECT_EQ(config["password_hash"].get<std::string>().find("correct horse"), std::string::npos);
}

// None of these attempts gets as far as a registration. The two certificate rows differ from a
// good server in one respect each: wrong_name comes from the trusted authority but names another
// host, foreign names the right host but comes from another authority.
TEST_F(SessionScripted, ConnectionFailures) {
  TestCa other_ca;
  const auto wrong_name = ca.issue({"DNS:wrong.example"});
  const auto foreign = other_ca.issue({"DNS:localhost", "IP:127.0.0.1"});
  struct Case {
    const char* name;
    // A row without a certificate has to give an endpoint, because the empty endpoint is filled in
    // from the server, and here there is none.
    std::optional<ServerCertificate> certificate;  // none: no server at all
    ScriptedServer::Mode mode;
    std::string endpoint;  // empty: the server's
    std::string error_contains;
  };
  // The space in the host part makes this invalid as a URI. The expected text comes from parsing
  // the same string with Boost.URL, so it follows the library's wording.
  const std::string not_a_url = "wss://exa mple/ws";
  const Case cases[] = {
      {"a certificate for another host name is refused", wrong_name, ScriptedServer::Mode::websocket, "",
       "certificate verify failed"},
      {"a certificate from an untrusted authority is refused", foreign, ScriptedServer::Mode::websocket, "",
       "certificate verify failed"},
      {"a server that accepts and never speaks TLS", localhost, ScriptedServer::Mode::silent_tcp, "",
       session::kConnectTimedOut},
      {"an endpoint that is no URL", std::nullopt, ScriptedServer::Mode::websocket, not_a_url,
       boost::urls::parse_uri(not_a_url).error().message()},
      {"an endpoint without TLS", std::nullopt, ScriptedServer::Mode::websocket, "ws://localhost:9/ws",
       "Unsupported URL scheme: ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // Held in an optional because some rows run without a server; emplace builds it in place.
    std::optional<ScriptedServer> server;
    if (c.certificate) server.emplace(*c.certificate, replies({registered_text(kSession)}), c.mode);
    auto timing = fast_timing();
    // Needed for the row whose server accepts TCP but never answers the TLS handshake: nothing but
    // this limit ends that attempt.
    timing.connect_limit = 500ms;
    auto handle = start(c.endpoint.empty() ? server->endpoint() : c.endpoint, std::nullopt, timing);
    ASSERT_FALSE(handle.ok());
    // A partial match is enough, as the certificate errors may carry more text around the part
    // that is checked.
    EXPECT_NE(handle.message().find(c.error_contains), std::string::npos) << handle.message();
    EXPECT_TRUE(host_lines().empty()) << "nothing is logged before the registration is sent";
    if (server) {
      EXPECT_TRUE(server->recording().texts().empty()) << "no registration leaves an unverified connection";
    }
  }
}

// The script sends unreadable text, then an error and a kick, and only then a join and a leave.
// That the last two are still handled shows that none of the first three ended the session.
TEST_F(SessionScripted, BadTextDuringTheSessionIsLoggedAndSkipped) {
  const std::string joined = server_text(server::PeerJoined{kPeer});
  // Declared as ServerMessage and not as the concrete type, since the same value is both sent and
  // passed to debug() for the expected log text.
  const ServerMessage error = server::Error{ErrorCode::SessionExpired, "late"};
  const ServerMessage kicked = server::Kicked{std::string("bye")};
  const std::string left = server_text(server::PeerLeft{kPeer});
  ScriptedServer server(localhost, session({text("not json"), text(server_text(error)),
                                            text(server_text(kicked)), text(joined), text(left)}));
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  ASSERT_TRUE(events->wait_for_count(2));
  // Events and media calls are separate records, so both have to be awaited before either is
  // compared in full.
  ASSERT_TRUE(media->wait_for_call("remove_peer " + kPeer.to_string()));

  const auto id = kPeer.to_string();
  // The page gets a name made from the first group of the client id: an id starting 0f3e9a1c-
  // becomes "Remote 0f3e9a1c".
  EXPECT_EQ(events->events(), (std::vector<std::pair<std::string, std::string>>{
                                  {"client_connected", R"({"id":")" + id + R"(","name":"Remote 0f3e9a1c"})"},
                                  {"client_disconnected", R"({"client_id":")" + id + R"("})"},
                              }));
  // The peer is added as soon as it joins, while approval is still pending, but no offer is made
  // for it until then.
  EXPECT_EQ(media->calls_except_drains(), (std::vector<std::string>{"add_peer " + id, "remove_peer " + id}));
  const std::string parse_error = parse_server_message("not json").message();
  // host_lines() leaves the debug lines out; those are checked one by one further down.
  EXPECT_EQ(host_lines(),
            (std::vector<std::string>{
                "[app_lib::host] [INFO] Connecting to signaling server: " + server.endpoint(),
                "[app_lib::host] [INFO] Successfully registered with session ID: " + kSession,
                "[app_lib::host] [WARN] Failed to parse message: not json - error: " + parse_error,
                "[app_lib::host] [INFO] Peer joined (pending approval): " + id,
                "[app_lib::host] [INFO] Emitted client_connected event for " + id,
                "[app_lib::host] [INFO] Peer left: " + id,
            }));
  // The server's error and kick are only noted at debug level; the session goes on.
  EXPECT_TRUE(logs.contains("[app_lib::host] [DEBUG] Received raw message: not json"));
  EXPECT_TRUE(logs.contains("[app_lib::host] [DEBUG] Received: " + debug(error)));
  EXPECT_TRUE(logs.contains("[app_lib::host] [DEBUG] Received: " + debug(kicked)));
  EXPECT_TRUE(logs.contains("[app_lib::host] [DEBUG] Parsed message: " +
                            debug(ServerMessage{server::PeerJoined{kPeer}})));
  EXPECT_FALSE(end.wait(10ms).has_value());
}

// A failed step does not stop the ones after it: add_peer is tried although the event could not be
// emitted, and remove_peer is tried although adding had failed. The log keeps one line for each
// failure.
TEST_F(SessionScripted, FailuresOfTheUserInterfaceAndMediaSideAreLogged) {
  events->fail_with("no page");
  media->fail("add_peer", "stack refused");
  media->fail("remove_peer", "Peer not found");
  ScriptedServer server(localhost, session({text(server_text(server::PeerJoined{kPeer})),
                                            text(server_text(server::PeerLeft{kPeer}))}));
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  ASSERT_TRUE(media->wait_for_call("remove_peer " + kPeer.to_string()));
  // The fake records the call before the host can log its failure, so waiting for the call alone
  // could read the log too early.
  ASSERT_TRUE(logs.wait_for("[app_lib::host] [WARN] Failed to remove peer: Peer not found"));
  const auto id = kPeer.to_string();
  auto lines = host_lines();
  // Drops the connecting and registered lines, which other tests cover.
  lines.erase(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[app_lib::host] [INFO] Peer joined (pending approval): " + id,
                       "[app_lib::host] [ERROR] Failed to emit client_connected event: no page",
                       "[app_lib::host] [ERROR] Failed to add peer: stack refused",
                       "[app_lib::host] [INFO] Peer left: " + id,
                       "[app_lib::host] [WARN] Failed to remove peer: Peer not found",
                   }));
}

// The collaborator is never admitted here, yet its leaving releases its input; the release of all
// follows when the server closes the connection.
TEST_F(SessionScripted, ACollaboratorWhoLeavesLetsGoAndTheSessionsEndLetsGoOfAll) {
  ScriptedServer server(localhost, session({text(server_text(server::PeerJoined{kPeer})),
                                            text(server_text(server::PeerLeft{kPeer})), close_after(20ms)}));
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  EXPECT_EQ(end.wait(), session::SessionEnd::disconnected);
  EXPECT_EQ(input->injected(), (std::vector<std::string>{"release " + kPeer.to_string(), "release all"}));
}

// Key events are cut down to their type before they reach the log, while mouse events are logged
// whole. The test sends one of each through the same relay path.
TEST_F(SessionScripted, TheLogNeverTellsWhichKeysACollaboratorTyped) {
  const auto relay = [](const char* event) {
    return server_text(server::Relay{kPeer, {{"type", "input"}, {"event", nlohmann::json::parse(event)}}});
  };
  const std::string key = relay(
      R"({"type":"key_down","key_code":13,"modifiers":{"shift":true,"control":false,"alt":false,"command":false}})");
  const std::string click = relay(R"({"type":"mouse_down","x":5,"y":6.5,"button":"left"})");
  ScriptedServer server(localhost, session({text(key), text(click)}));
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  const std::string from = "[app_lib::host] [DEBUG] Received input event from " + kPeer.to_string() + ": ";
  // The click was sent after the key, so once its line is there the key event has been logged as
  // well and the checks below have something to look at.
  ASSERT_TRUE(logs.wait_for(from + R"({"button":"left","type":"mouse_down","x":5,"y":6.5})"))
      << "kind, button and coordinates stay";
  EXPECT_TRUE(logs.contains(from + R"({"type":"key_down"})"));
  EXPECT_TRUE(logs.contains("[app_lib::host] [INFO] Relay from " + kPeer.to_string() +
                            R"(: {"event":{"type":"key_down"},"type":"input"})"));
  // This covers the debug lines too, among them the one that repeats the raw message, where the
  // key would otherwise show unchanged.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("key_code"), std::string::npos) << line;
    EXPECT_EQ(line.find("modifiers"), std::string::npos) << line;
    EXPECT_EQ(line.find("shift"), std::string::npos) << line;
  }
}

TEST_F(SessionScripted, AServerPingIsAnsweredWithTheSamePayload) {
  // The length is given explicitly and the bytes are not printable, so the payload is checked as
  // bytes and not as readable text. The WebSocket protocol requires a pong to carry the payload of
  // its ping.
  ScriptedServer server(localhost, session({ping(std::string("\x01\x02", 2))}));
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  ASSERT_TRUE(server.recording().wait_for(Kind::pong, 1));
  EXPECT_EQ(server.recording().of(Kind::pong).at(0).payload, std::string("\x01\x02", 2));
}

// The two halves need each other: the long period shows that the first ping is single and
// immediate, the short one that more follow.
TEST_F(SessionScripted, KeepAlivePingGoesOutAtOnceAndThenEveryPeriod) {
  {
    // A long period: one ping right at the start, and no second one soon after.
    ScriptedServer server(localhost, session({}));
    auto handle = start(server.endpoint());
    ASSERT_TRUE(handle.ok()) << handle.message();
    ASSERT_TRUE(server.recording().wait_for(Kind::ping, 1));
    std::this_thread::sleep_for(300ms);
    auto pings = server.recording().of(Kind::ping);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].payload, "");
  }
  auto timing = fast_timing();
  // Four pings at 150 ms mean one at the start and three more, so the wait below takes about 450
  // ms.
  timing.keepalive_period = 150ms;
  ScriptedServer server(localhost, session({}));
  auto handle = start(server.endpoint(), std::nullopt, timing);
  ASSERT_TRUE(handle.ok()) << handle.message();
  // Then again every period (that they are not a burst shows with the long period above).
  ASSERT_TRUE(server.recording().wait_for(Kind::ping, 4));
  // The one text is the registration.
  EXPECT_TRUE(server.recording().of(Kind::text).size() == 1) << "keep-alive is a frame, never a JSON message";
}

// The order is proved through sequence numbers, which the fake media and the server's recording
// can be compared by.
TEST_F(SessionScripted, StopShutsTheMediaDownThenSendsAClosingFrame) {
  ScriptedServer server(localhost, session({}));
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  stop(*handle);
  ASSERT_TRUE(server.recording().wait_for(Kind::close, 1));
  EXPECT_EQ(end.wait(), session::SessionEnd::stopped);
  const auto close = server.recording().of(Kind::close).at(0);
  EXPECT_EQ(close.payload, "") << "no status code or reason";
  const long shutdown = media->sequence_of("shutdown");
  // sequence_of() gives 0 for a call that was not made. That would pass the less-than check below,
  // so it has to be ruled out first.
  ASSERT_NE(shutdown, 0);
  EXPECT_LT(shutdown, close.sequence);
  EXPECT_EQ(server.recording().texts().size(), 1u) << "no leave_session message";
  // A command after the end gets an error back and is not silently queued.
  EXPECT_EQ(runtime.run(handle->refuse(kPeer.to_string())).message(), "channel closed");
}

// Copies of a handle share one session, which ends when the last copy goes.
TEST_F(SessionScripted, DroppingTheLastHandleEndsTheSessionLikeStop) {
  ScriptedServer server(localhost, session({}));
  auto started = start(server.endpoint());
  ASSERT_TRUE(started.ok()) << started.message();
  // The handle is moved out of started, which stays in scope to the end of the test; the
  // moved-from object must not keep the session alive.
  auto first = std::make_optional(std::move(*started));
  auto second = std::make_optional(*first);
  first.reset();
  // One copy left: the session goes on and carries its commands out.
  ASSERT_TRUE(tell(*second, session::Refuse{kPeer.to_string()}).ok());
  // Two texts: the registration and the refusal's relay, which proves that the remaining copy
  // still reaches the loop.
  ASSERT_TRUE(server.recording().wait_for(Kind::text, 2));
  EXPECT_FALSE(end.wait(50ms).has_value());
  second.reset();
  ASSERT_TRUE(server.recording().wait_for(Kind::close, 1));
  EXPECT_EQ(end.wait(), session::SessionEnd::stopped);
  EXPECT_NE(media->sequence_of("shutdown"), 0);
}

TEST_F(SessionScripted, AServerThatClosesEndsTheSessionAndTellsThePage) {
  ScriptedServer server(localhost, session({close_after(50ms)}));
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  EXPECT_EQ(end.wait(), session::SessionEnd::disconnected);
  EXPECT_TRUE(logs.contains("[app_lib::host] [INFO] Connection closed"));
  EXPECT_NE(media->sequence_of("shutdown"), 0) << "nothing streams for a session nobody can reach";
  ASSERT_TRUE(events->wait_for_count(1));
  EXPECT_EQ(events->events().back(),
            (std::pair<std::string, std::string>{
                "session_ended", R"({"reason":"The connection to the signaling server was lost"})"}));
  // Each kind of command reports the closed queue, whether it comes through tell() or through a
  // method of the handle. The session id and the media can still be read from the handle below.
  EXPECT_EQ(tell(*handle, session::Refuse{kPeer.to_string()}).message(), "channel closed");
  EXPECT_EQ(runtime.run(handle->kick_client(kPeer.to_string(), std::nullopt)).message(), "channel closed");
  EXPECT_EQ(runtime.run(handle->start_webrtc(kPeer.to_string())).message(), "channel closed");
  stop(*handle);  // returns, reports nothing
  EXPECT_EQ(handle->session_id(), kSession);
  EXPECT_EQ(handle->streaming_manager(), media);
}

// An exception from the media side leaves the session loop, and the end has to be as complete as a
// normal one: media shut down, queue closed, page told.
TEST_F(SessionScripted, ALoopThatFailsStillEndsItsMediaAndItsQueue) {
  ScriptedServer server(localhost, session({}));
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  media->throw_from("create_offer");
  // The command is ok because it was queued; create_offer throws later, inside the loop, and shows
  // as SessionEnd::failed.
  ASSERT_TRUE(runtime.run(handle->start_webrtc(kPeer.to_string())).ok());
  EXPECT_EQ(end.wait(), session::SessionEnd::failed);
  EXPECT_TRUE(logs.contains("[app_lib::host] [ERROR] Session loop failed: create_offer threw"));
  EXPECT_NE(media->sequence_of("shutdown"), 0);
  EXPECT_EQ(tell(*handle, session::Refuse{kPeer.to_string()}).message(), "channel closed")
      << "no later command reports success into a dead queue";
  ASSERT_TRUE(events->wait_for_count(1));
  EXPECT_EQ(events->events().back().first, "session_ended");
}

// Six commands are queued, three of them with ids that do not parse. Those leave log lines but no
// message, and the caller gets ok for them all the same.
TEST_F(SessionScripted, CommandsAreCarriedOutWithParsedClientIds) {
  ScriptedServer server(localhost, session({}));
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  const std::string upper = "0F3E9A1C-2B4D-4E6F-8A0B-1C2D3E4F5A6B";
  const std::string id = kPeer.to_string();
  ASSERT_TRUE(tell(*handle, session::Admit{upper, PermissionLevel::Interact}).ok());
  ASSERT_TRUE(tell(*handle, session::Refuse{"abc"}).ok()) << "the caller is not told";
  ASSERT_TRUE(runtime.run(handle->kick_client(id, std::nullopt)).ok());
  ASSERT_TRUE(runtime.run(handle->kick_client("nope", std::string("x"))).ok());
  ASSERT_TRUE(runtime.run(handle->start_webrtc("nope")).ok());
  ASSERT_TRUE(runtime.run(handle->kick_client(id, std::string("Connection denied by host"))).ok());
  // Four texts: the registration, the grant and two kicks. The last command is a valid one, so its
  // text shows that the invalid ones before it have been dealt with.
  ASSERT_TRUE(server.recording().wait_for(Kind::text, 4));
  auto texts = server.recording().texts();
  // The grant was asked for with the id in capitals but goes out in lower case, since the message
  // carries the parsed id. The log line below repeats the text as the caller gave it.
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end()),
            (std::vector<std::string>{
                R"({"type":"relay","to":")" + id +
                    R"(","payload":{"permission":"interact","type":"PermissionGranted"}})",
                R"({"type":"kick_client","client_id":")" + id + R"(","reason":null})",
                R"({"type":"kick_client","client_id":")" + id + R"(","reason":"Connection denied by host"})",
            }));
  auto lines = host_lines();
  lines.erase(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "[app_lib::host] [INFO] Sending relay to " + upper +
                    R"(: {"permission":"interact","type":"PermissionGranted"})",
                R"([app_lib::host] [INFO] Sending relay to abc: {"type":"PermissionDenied"})",
                "[app_lib::host] [WARN] Invalid client ID: abc",
                "[app_lib::host] [INFO] Kicking client " + id + ": None",
                R"([app_lib::host] [INFO] Kicking client nope: Some("x"))",
                "[app_lib::host] [WARN] Invalid client ID: nope",
                "[app_lib::host] [INFO] Starting WebRTC for client nope",
                "[app_lib::host] [WARN] Invalid client ID for WebRTC: nope",
                "[app_lib::host] [INFO] Kicking client " + id + R"(: Some("Connection denied by host"))",
            }));
}

// Traced through the six calls: a gives "A true"; a again repeats it; b gives "A false" and then
// "B true"; none gives "B false"; none again gives nothing; b gives "B true".
TEST_F(SessionScripted, TheDriverNoticeFollowsTheDriver) {
  ScriptedServer server(localhost, session({}));
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  const std::string a = kPeer.to_string();
  const std::string b = "1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d";
  // Typed as an optional string, because the braced list in the loop needs elements of one type
  // and a bare nullopt would not fit.
  const std::optional<std::string> none;
  // Who is named, in turn; then what each collaborator was told, in order.
  for (const auto& driver :
       {std::optional(a), std::optional(a), std::optional(b), none, none, std::optional(b)})
    ASSERT_TRUE(runtime.run(handle->set_driver(driver)).ok());
  ASSERT_TRUE(tell(*handle, session::Refuse{a}).ok());  // marks the end
  const std::vector<std::string> told = {"A true", "A true", "A false", "B true", "B false", "B true"};
  // Eight texts: the registration, the six notices and the refusal that closes the list.
  ASSERT_TRUE(server.recording().wait_for(Kind::text, 1 + told.size() + 1));
  auto texts = server.recording().texts();
  std::vector<std::string> got;
  // Starts after the registration and stops before the refusal, which is checked on its own below.
  for (std::size_t i = 1; i + 1 < texts.size(); ++i) {
    auto relay = nlohmann::json::parse(texts[i]);
    ASSERT_EQ(relay["payload"].size(), 2u) << texts[i];
    got.push_back(std::string(relay["to"] == a ? "A " : "B ") + relay["payload"]["is_driver"].dump());
  }
  EXPECT_EQ(got, told);
  EXPECT_EQ(texts.back(), R"({"type":"relay","to":")" + a + R"(","payload":{"type":"PermissionDenied"}})");
}

// Kicks carrying their number as the reason, so the order they went out in shows.
asio::awaitable<void> queue_kicks(session::HostHandle handle, int count,
                                  std::shared_ptr<std::atomic<int>> queued) {
  for (int i = 0; i < count; ++i) {
    std::string to = kPeer.to_string();
    std::optional<std::string> reason = std::to_string(i);
    auto st = co_await handle.kick_client(std::move(to), std::move(reason));
    if (st) ++*queued;
  }
}

// The loop is held inside add_peer, so it takes no commands and the queue fills: 32 kicks fit and
// the 33rd stays suspended until the loop moves on.
TEST_F(SessionScripted, TheThirtyThirdCommandWaitsWhileTheLoopIsBusy) {
  media->hold_add_peer();
  ScriptedServer server(localhost, session({text(server_text(server::PeerJoined{kPeer}))}));
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  // The kicks may start only once the loop is stuck in add_peer; before that it could take some
  // off the queue, and more than 32 would be accepted.
  ASSERT_TRUE(media->wait_for_call("add_peer " + kPeer.to_string()));

  auto queued = std::make_shared<std::atomic<int>>(0);
  // The future lets the test thread wait for the coroutine, which runs on the runtime's own
  // context.
  auto sending = asio::co_spawn(runtime.context(), queue_kicks(*handle, 33, queued), asio::use_future);
  for (int i = 0; i < 500 && queued->load() < 32; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(queued->load(), 32);
  // Reaching 32 does not yet show that the queue is full; the pause gives a 33rd kick the time to
  // slip through if there were room.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(queued->load(), 32) << "the 33rd waits for room";

  media->release_add_peer();
  ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(queued->load(), 33);
  // 34 texts: the registration and the 33 kicks, so kick i stands at index 1 + i.
  ASSERT_TRUE(server.recording().wait_for(Kind::text, 34));
  auto texts = server.recording().texts();
  for (int i = 0; i < 33; ++i) {
    auto kick = nlohmann::json::parse(texts.at(1 + i));
    EXPECT_EQ(kick["reason"], std::to_string(i)) << "commands keep their order";
  }
}

}  // namespace
}  // namespace velarin::app::testing
