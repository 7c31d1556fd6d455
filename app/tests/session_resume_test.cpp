// The host session riding out a dropped connection to the server, against a scripted server that
// plays one script per connection: the drop, the resume with the token, what was held meanwhile, and
// the ways the session ends when it cannot be resumed. And a collaborator asking for a fresh offer.

#include <atomic>
#include <thread>

#include "session_test_base.h"
#include "support/scripted_server.h"
#include "velarin/shared/messages.h"

namespace velarin::app::testing {
namespace {

namespace asio = boost::asio;
using Kind = Received::Kind;
using Script = ScriptedServer::Script;
using namespace std::chrono_literals;

// The three tokens differ so that a check can tell which one the host presented, and so that the
// log can be searched for each of them.
const std::string kFirstToken = "first-token-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kSecondToken = "second-token-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string kThirdToken = "third-token-CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

// The reply keeps the session id but brings a new random client id, the given token and a grace in
// seconds. The host must present this token, not the one it resumed with, at the next drop.
std::string resumed_text(const std::string& token, std::uint32_t grace_secs) {
  nlohmann::ordered_json m;
  m["type"] = "resumed";
  m["client_id"] = ClientId::random().to_string();
  m["session_id"] = kSession;
  m["resume_token"] = token;
  m["resume_grace_secs"] = grace_secs;
  return m.dump();
}

std::string error_text(const char* code, const char* message) {
  nlohmann::ordered_json m;
  m["type"] = "error";
  m["code"] = code;
  m["message"] = message;
  return m.dump();
}

// The token a resume_session text carries; empty when it is no such message.
std::string resume_token_of(const std::optional<std::string>& text) {
  // Parsing runs with exceptions off: text that is no JSON gives a discarded value, for which
  // is_object() is false, so it also ends as the empty string. A wrong first message then shows as
  // a token mismatch in the test instead of an exception inside the script.
  if (!text) return {};
  auto m = nlohmann::json::parse(*text, nullptr, false);
  if (!m.is_object() || m.value("type", "") != "resume_session") return {};
  return m.value("resume_token", "");
}

// The first connection: registered with a token, then how it goes away.
enum class Loss { reset, silence };
// Leaving the last argument out registers the host with kFirstToken; passing nullopt registers it
// without a token, and then a drop ends the session instead of starting a resume.
Script registered_then(Loss loss, std::uint32_t grace_secs, std::optional<std::string> token = kFirstToken) {
  // The captures live in the closure and not in the coroutine's frame, so the Script object has to
  // outlive the coroutine it started.
  return [=](ScriptedPeer& peer) -> asio::awaitable<void> {
    co_await peer.read_text();
    co_await peer.send_text(registered_text(kSession, token, grace_secs));
    if (loss == Loss::silence) {
      // Neither reads (so pings go unanswered) nor writes, with the connection up.
      co_await peer.pause(3s);
      co_return;
    }
    // The pause lets the host take in the registered reply first. A connection lost before that is
    // a failed start, not a drop to be resumed.
    co_await peer.pause(50ms);
    peer.drop();
  };
}

// A later connection: reads resume_session, answers it, then reads on until the host goes away.
Script answer_resume(std::string answer, std::shared_ptr<std::string> token_seen,
                     std::shared_ptr<std::atomic<bool>> go = nullptr) {
  return [=](ScriptedPeer& peer) -> asio::awaitable<void> {
    auto first = co_await peer.read_text();
    *token_seen = resume_token_of(first);
    // With no flag the loop is skipped and the answer leaves at once. With one, the answer is held
    // until the test sets it, but for at most 500 rounds of 10 ms, about 5 s, so a test that
    // failed early does not hold the script up for good.
    for (int i = 0; go && !*go && i < 500; ++i) co_await peer.pause(10ms);
    co_await peer.send_text(answer);
    co_await peer.read_until_closed();
  };
}

// Connections count from 0 in these tests: 0 carries the registration, 1 the first resume.
std::vector<std::string> texts_on(const Recording& recording, std::size_t connection) {
  std::vector<std::string> out;
  for (auto& f : recording.of(Kind::text))
    if (f.connection == connection) out.push_back(f.payload);
  return out;
}

std::vector<std::string> event_names(const RecordingEvents& events) {
  std::vector<std::string> out;
  for (auto& [name, payload] : events.events()) out.push_back(name);
  return out;
}

// Polls every 10 ms over the names recorded so far, so an event that came before the call counts
// too. It cannot be used to wait for a second event of the same name.
bool wait_for_event(const RecordingEvents& events, const std::string& name,
                    std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (auto& n : event_names(events))
      if (n == name) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

using SessionResume = SessionTest;

// Three connections take part: 0 registers and is reset, 1 resumes with the first token and is
// dropped in turn, 2 resumes with the second. Three kicks are queued while connection 1 has read
// the resume request but not yet answered it, so they can only go out after the resumed reply.
TEST_F(SessionResume, ADroppedConnectionIsResumedWithTheTokenAndWhatWasHeldGoesOutInOrder) {
  auto seen_first = std::make_shared<std::string>(), seen_second = std::make_shared<std::string>();
  // Shared ownership lets the scripts and the test body use the flag and the token strings without
  // either depending on the other's lifetime.
  auto go = std::make_shared<std::atomic<bool>>(false);
  // The resumed connection drops too, once the host has sent what it held and one more message.
  auto resumed_then_drop = [=](ScriptedPeer& peer) -> asio::awaitable<void> {
    auto first = co_await peer.read_text();
    *seen_first = resume_token_of(first);
    for (int i = 0; !*go && i < 500; ++i) co_await peer.pause(10ms);
    co_await peer.send_text(resumed_text(kSecondToken, 30));
    // Four reads: the three held kicks and the one sent after the reconnect. Dropping sooner could
    // lose one of them and leave the checks below short.
    for (int i = 0; i < 4; ++i) co_await peer.read_text();
    peer.drop();
  };
  ScriptedServer server(localhost,
                        std::vector<Script>{registered_then(Loss::reset, 30), Script(resumed_then_drop),
                                            answer_resume(resumed_text(kThirdToken, 30), seen_second)});
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  // The kicks must wait for this event; sent earlier, they could still leave on the first
  // connection and nothing would be held.
  ASSERT_TRUE(wait_for_event(*events, "server_reconnecting"));
  // Commands while the server is away: carried out, their messages held.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(runtime.run(handle->kick_client(kPeer.to_string(), std::to_string(i))).ok());
  // An ok from kick_client means that the command was queued, not that it was carried out. The log
  // line for reason 2, the last of the three, shows that the session loop has handled them all,
  // since commands keep their order.
  ASSERT_TRUE(logs.wait_for("[app_lib::host] [INFO] Kicking client " + kPeer.to_string() + R"(: Some("2"))"));
  *go = true;
  ASSERT_TRUE(wait_for_event(*events, "server_reconnected"));
  ASSERT_TRUE(runtime.run(handle->kick_client(kPeer.to_string(), std::string("after"))).ok());

  // Seven texts in all: the registration on connection 0, then resume_session and four kicks on
  // connection 1, then resume_session on connection 2, so 1 + 5 + 1.
  ASSERT_TRUE(server.recording().wait_for(Kind::text, 7)) << "resume_session twice, three held, one after";
  EXPECT_EQ(*seen_first, kFirstToken);
  const auto kick = [](const std::string& reason) {
    return R"({"type":"kick_client","client_id":")" + kPeer.to_string() + R"(","reason":")" + reason +
           R"("})";
  };
  auto on_resumed = texts_on(server.recording(), 1);
  ASSERT_EQ(on_resumed.size(), 5u);
  // The first text on the connection is resume_session itself, so the comparison starts at the
  // second. It pins both the order of the held kicks and that the later one does not overtake
  // them.
  EXPECT_EQ(std::vector<std::string>(on_resumed.begin() + 1, on_resumed.end()),
            (std::vector<std::string>{kick("0"), kick("1"), kick("2"), kick("after")}));
  // The second drop resumes with the token the first resume handed out.
  for (int i = 0; i < 200 && seen_second->empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*seen_second, kSecondToken);
  ASSERT_TRUE(server.recording().wait_for(Kind::text, 7));

  EXPECT_FALSE(end.wait(50ms).has_value());
  EXPECT_EQ(media->sequence_of("shutdown"), 0) << "the media goes on through the gap";
  // The list is not compared as a whole: the reconnected event of the second resume may or may not
  // have arrived by now. Just the first entry and the set of names are fixed.
  const auto names = event_names(*events);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "server_reconnecting");
  // The 30 is the grace_secs of the registered reply, handed to the page as the time left.
  EXPECT_EQ(events->events().front().second, R"({"seconds_left":30})");
  for (auto& n : names) EXPECT_TRUE(n == "server_reconnecting" || n == "server_reconnected") << n;
  const auto lines = host_lines();
  EXPECT_NE(
      std::find(
          lines.begin(), lines.end(),
          "[app_lib::host] [WARN] Lost the connection to the signaling server, reconnecting for up to 30 s"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[app_lib::host] [INFO] Reconnecting to signaling server: " + server.endpoint()),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[app_lib::host] [INFO] Resumed session: " + kSession),
            lines.end());
  // Every captured line is searched, at any level and from any source, because whoever holds a
  // token could present it to resume the session.
  for (const auto& line : logs.lines()) {
    for (const auto& token : {kFirstToken, kSecondToken, kThirdToken})
      EXPECT_EQ(line.find(token), std::string::npos) << "a token in the log: " << line;
  }
  stop(*handle);
  EXPECT_EQ(end.wait(), session::SessionEnd::stopped);
}

// The first connection stays up but says nothing, so the silence limit is the one thing that can
// end it. A reset would be noticed without any limit and would prove nothing here.
TEST_F(SessionResume, AServerSilentPastTheLimitIsTakenForADrop) {
  auto seen = std::make_shared<std::string>();
  ScriptedServer server(localhost, std::vector<Script>{registered_then(Loss::silence, 30),
                                                       answer_resume(resumed_text(kSecondToken, 30), seen)});
  auto timing = fast_timing();
  // Four ping periods fit into the limit. On a connection that answers, a pong should therefore
  // arrive well before 400 ms pass without word.
  timing.keepalive_period = 100ms;
  timing.server_silence_limit = 400ms;
  const auto started = std::chrono::steady_clock::now();
  auto handle = start(server.endpoint(), std::nullopt, timing);
  ASSERT_TRUE(handle.ok()) << handle.message();
  ASSERT_TRUE(wait_for_event(*events, "server_reconnected"));
  // The clock was started before the registration, so this is a loose lower bound: it catches a
  // host that gives up before the limit has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(*seen, kFirstToken);
  EXPECT_TRUE(logs.contains("[app_lib::host] [WARN] No word from the signaling server for 0.4 s"));
  // The resumed connection answers pings (the scripted server reads), so it is kept.
  std::this_thread::sleep_for(800ms);
  // The 800 ms above are twice the silence limit. A host that did not count pongs as a sign of
  // life would have opened a third connection by now.
  EXPECT_EQ(server.accepted(), 2u);
  EXPECT_FALSE(end.wait(10ms).has_value());
}

// Each row is one way for a resume to fail, run with its own server, events, end probe and media.
// The rows share the fixture's runtime and log, so the log is cleared between them.
TEST_F(SessionResume, ASessionThatCannotBeResumedEndsWithTheReason) {
  const std::string restarted = "The session ended because the signaling server restarted";
  const std::string lost = "The connection to the signaling server was lost";
  struct Case {
    const char* name;
    std::optional<std::string> token;  // of the registration
    std::uint32_t grace_secs;
    std::optional<std::string> answer;  // to resume_session; none: no server to reach
    session::SessionEnd end;
    std::string reason;
    // The lower bound matters for the row with a grace of 1 s: ending before 900 ms would mean
    // that the host gave up early. The rows with 0 ms check just that the end does not wait for
    // the grace to run out.
    std::chrono::milliseconds at_least, at_most;  // from the drop to the end
    std::string line;
  };
  const Case cases[] = {
      {"the server knows no such session: it restarted", kFirstToken, 30,
       error_text("session_not_found", "Session not found"), session::SessionEnd::server_restarted, restarted,
       0ms, 3s, "[app_lib::host] [ERROR] The signaling server no longer knows the session"},
      {"the token is refused", kFirstToken, 30, error_text("unauthorized", "Invalid resume token"),
       session::SessionEnd::disconnected, lost, 0ms, 3s,
       "[app_lib::host] [ERROR] Could not resume the session: Server error: unauthorized - Invalid resume "
       "token"},
      {"the server cannot be reached within the grace", kFirstToken, 1, std::nullopt,
       session::SessionEnd::disconnected, lost, 900ms, 4s, ""},
      {"no token: a drop ends the session as a close does", std::nullopt, 0, std::nullopt,
       session::SessionEnd::disconnected, lost, 0ms, 2s, "[app_lib::host] [INFO] Connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    events = std::make_shared<RecordingEvents>();
    // A fresh probe is needed, as the end recorded for the row before would otherwise satisfy the
    // wait below.
    end = EndProbe{};
    media = std::make_shared<FakeMedia>(runtime.context().get_executor());
    auto seen = std::make_shared<std::string>();
    std::vector<Script> scripts{registered_then(Loss::reset, c.grace_secs, c.token)};
    // Without an answer the server has a script for the first connection alone, so the host's
    // later tries get nowhere and the grace runs out.
    if (c.answer) scripts.push_back(answer_resume(*c.answer, seen));
    ScriptedServer server(localhost, scripts);
    auto handle = start(server.endpoint());
    ASSERT_TRUE(handle.ok()) << handle.message();
    // Taken when start() returns, shortly before the scripted reset, so the measured time includes
    // up to about 50 ms in which the connection was still up.
    const auto started = std::chrono::steady_clock::now();
    // The wait of 6 s is longer than the largest at_most of 4 s, so an end that comes somewhat
    // late fails the time check with its duration shown.
    EXPECT_EQ(end.wait(6s), c.end);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    EXPECT_NE(media->sequence_of("shutdown"), 0);
    ASSERT_TRUE(events->wait_for_count(1));
    EXPECT_EQ(events->events().back(),
              (std::pair<std::string, std::string>{"session_ended", R"({"reason":")" + c.reason + R"("})"}));
    if (c.answer) {
      EXPECT_EQ(*seen, kFirstToken);
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.contains(c.line)) << c.line;
    }
    // With a token the page first hears of the reconnecting and gets session_ended last; without
    // one, session_ended is the first thing it hears.
    EXPECT_EQ(event_names(*events).front(), c.token ? "server_reconnecting" : "session_ended");
  }
}

TEST_F(SessionResume, StopWhileReconnectingEndsAtOnce) {
  // Nobody answers after the drop: every try is reset, for a grace far longer than the test.
  ScriptedServer server(localhost, std::vector<Script>{registered_then(Loss::reset, 300)});
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  ASSERT_TRUE(wait_for_event(*events, "server_reconnecting"));
  const auto asked = std::chrono::steady_clock::now();
  stop(*handle);
  EXPECT_EQ(end.wait(2s), session::SessionEnd::stopped);
  // The grace is 300 s, so an end within 1 s shows that stop interrupts the wait between tries and
  // does not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_NE(media->sequence_of("shutdown"), 0);
  // Counted after the session has ended, so that a try under way during the stop is not taken for
  // a new one.
  const auto tries = server.accepted();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(server.accepted(), tries) << "no more tries once stopped";
  EXPECT_EQ(event_names(*events).back(), "server_reconnecting") << "no session_ended for a stop";
}

// The script drives each row: it lets the host admit the collaborator and name it driver, then
// either reports its connection as failed or relays an OfferRequest. The texts and media calls
// that follow are compared with the row's lists.
TEST_F(SessionResume, AnAdmittedCollaboratorAskingForAnOfferGetsAFreshOneAtItsLevel) {
  const ClientId stranger = *ClientId::parse("1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d");
  const std::string id = kPeer.to_string();
  const auto offer_request = [](const ClientId& from) {
    return to_json(ServerMessage{server::Relay{from, {{"type", "OfferRequest"}}}});
  };
  struct Case {
    const char* name;
    ClientId from;
    bool connection_failed;           // the host's side saw the connection fail rather than being asked
    std::vector<std::string> relays;  // what goes out after the admission and the driver notice
    std::vector<std::string> media_calls;
  };
  // The keys stand in alphabetical order because nlohmann::json sorts them when it dumps. The
  // level and the driver notice come before the offer, and a change of that order fails the test.
  const std::vector<std::string> renewed{R"({"permission":"interact","type":"PermissionGranted"})",
                                         R"({"is_driver":true,"type":"DriverStatus"})",
                                         R"({"sdp":"v=0 offer","type":"Offer"})"};
  // The old peer is removed before the new one is added under the same id; create_offer then works
  // on the fresh connection.
  const std::vector<std::string> renewed_calls{"remove_peer " + id, "add_peer " + id, "create_offer " + id,
                                               "peer_count", "start_capture_loop"};
  const Case cases[] = {
      {"admitted and driving: told again, then a fresh connection and offer", kPeer, false, renewed,
       renewed_calls},
      {"its connection failed: the same, unasked", kPeer, true, renewed, renewed_calls},
      {"never admitted: nothing but a debug line", stranger, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    events = std::make_shared<RecordingEvents>();
    media = std::make_shared<FakeMedia>(runtime.context().get_executor());
    // The sender and the failure flag are copied into the closure; media and offer_request are
    // reached by reference and have to stay alive while the script runs.
    auto script = [&, from = c.from,
                   failed = c.connection_failed](ScriptedPeer& peer) -> asio::awaitable<void> {
      co_await peer.read_text();
      co_await peer.send_text(registered_text(kSession));
      // From here on the peer reads in the background, which await_texts relies on to see the
      // admission and the driver notice arrive.
      peer.start_reading();
      co_await peer.await_texts(3);  // registration, admission, driver notice
      if (failed) {
        EXPECT_TRUE(media->fail_peer(from));
      } else {
        co_await peer.send_text(offer_request(from));
      }
    };
    ScriptedServer server(localhost, Script(script));
    auto handle = start(server.endpoint());
    ASSERT_TRUE(handle.ok()) << handle.message();
    ASSERT_TRUE(tell(*handle, session::Admit{id, PermissionLevel::Interact}).ok());
    ASSERT_TRUE(tell(*handle, session::SetDriver{id}).ok());
    if (c.relays.empty()) {
      ASSERT_TRUE(logs.wait_for("[app_lib::host] [DEBUG] Offer request from " + stranger.to_string() +
                                ", who is not admitted"));
    } else {
      ASSERT_TRUE(server.recording().wait_for(Kind::text, 3 + c.relays.size()));
    }
    // The media calls are compared as a complete list below, so calls that come after the last
    // awaited text need a moment to be recorded.
    std::this_thread::sleep_for(100ms);
    auto texts = server.recording().texts();
    ASSERT_GE(texts.size(), 3u);
    std::vector<std::string> relays;
    for (std::size_t i = 3; i < texts.size(); ++i) {
      auto m = nlohmann::json::parse(texts[i]);
      EXPECT_EQ(m["to"], id);
      relays.push_back(m["payload"].dump());
    }
    // Candidate trickling may follow the offer; what matters is the order up to it.
    if (relays.size() > c.relays.size()) relays.resize(c.relays.size());
    EXPECT_EQ(relays, c.relays);
    // The list begins with the renewal: admitting a collaborator and naming it driver make no
    // media calls of their own here.
    EXPECT_EQ(media->calls_except_drains(), c.media_calls);
    EXPECT_TRUE(events->events().empty()) << "no new connection request for the host user";
    stop(*handle);
  }
}

}  // namespace
}  // namespace velarin::app::testing
