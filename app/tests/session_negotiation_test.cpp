// Relay payloads, the offer procedure and remote input, with a scripted server and a fake media side.

#include <atomic>
#include <thread>

#include "session_test_base.h"
#include "support/scripted_server.h"
#include "velarin/shared/messages.h"

namespace velarin::app::testing {
namespace {

namespace asio = boost::asio;
using Kind = Received::Kind;
using namespace std::chrono_literals;

const ClientId kMarker = *ClientId::parse("11111111-2222-4333-8444-555555555555");

std::string relay_from(const ClientId& from, const std::string& payload) {
  return to_json(ServerMessage{server::Relay{from, nlohmann::json::parse(payload)}});
}

asio::awaitable<void> send_then_hold(ScriptedPeer& peer, std::vector<std::string> texts) {
  co_await peer.read_text();
  std::string registered = registered_text(kSession);
  co_await peer.send_text(std::move(registered));
  peer.start_reading();
  for (auto& t : texts) co_await peer.send_text(t);
}

ScriptedServer::Script sends(std::vector<std::string> texts) {
  return [texts](ScriptedPeer& p) { return send_then_hold(p, texts); };
}

// Host lines without the raw and parsed renderings of every message.
std::vector<std::string> session_lines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (auto& l : logs.lines()) {
    if (l.rfind("[app_lib::host]", 0) != 0) continue;
    if (l.find("[DEBUG] Received raw message") != std::string::npos) continue;
    if (l.find("[DEBUG] Parsed message") != std::string::npos) continue;
    if (l.find("Connecting to signaling server") != std::string::npos) continue;
    if (l.find("Successfully registered") != std::string::npos) continue;
    out.push_back(l);
  }
  return out;
}

using SessionNegotiation = SessionTest;

TEST_F(SessionNegotiation, RelayPayloadsFromACollaborator) {
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> calls;
    std::vector<std::string> lines;  // after "Relay from {}: {}"
  };
  const std::string id = kPeer.to_string();
  const std::string info = "[app_lib::host] [INFO] ";
  const std::string debug = "[app_lib::host] [DEBUG] ";
  const Case cases[] = {
      {"an answer is handed on unchanged",
       R"({"type":"Answer","sdp":"v=0 answer\r\n"})",
       {"set_remote_answer " + id + " v=0 answer\r\n"},
       {info + "Received SDP answer from " + id}},
      {"a refused answer is logged",
       R"({"type":"Answer","sdp":"refuse me"})",
       {"set_remote_answer " + id + " refuse me"},
       {info + "Received SDP answer from " + id,
        "[app_lib::host] [ERROR] Failed to set remote answer: Peer not found"}},
      {"an answer without sdp is dropped", R"({"type":"Answer","sdp":5})", {}, {}},
      {"type names are case-sensitive",
       R"({"type":"answer","sdp":"x"})",
       {},
       {debug + "Unknown relay type: answer"}},
      {"an offer from a collaborator is unknown",
       R"({"type":"Offer","sdp":"x"})",
       {},
       {debug + "Unknown relay type: Offer"}},
      {"a payload without a string type is dropped", R"({"type":7})", {}, {}},
      {"a payload that is no object is dropped", R"([1,2])", {}, {}},
      {"a candidate keeps its mid and index",
       R"({"type":"IceCandidate","candidate":"candidate:1","sdp_mid":"0","sdp_mline_index":0})",
       {"add_ice_candidate " + id + R"( {"candidate":"candidate:1","sdpMLineIndex":0,"sdpMid":"0"})"},
       {info + "Received ICE candidate from " + id,
        debug + R"(ICE candidate JSON: {"candidate":"candidate:1","sdpMLineIndex":0,"sdpMid":"0"})"}},
      {"camelCase keys read as absent",
       R"({"type":"IceCandidate","candidate":"candidate:2","sdpMid":"0","sdpMLineIndex":0})",
       {"add_ice_candidate " + id + R"( {"candidate":"candidate:2","sdpMLineIndex":null,"sdpMid":null})"},
       {info + "Received ICE candidate from " + id,
        debug + R"(ICE candidate JSON: {"candidate":"candidate:2","sdpMLineIndex":null,"sdpMid":null})"}},
      {"an index wraps at 65536",
       R"({"type":"IceCandidate","candidate":"candidate:3","sdp_mline_index":65537})",
       {"add_ice_candidate " + id + R"( {"candidate":"candidate:3","sdpMLineIndex":1,"sdpMid":null})"},
       {info + "Received ICE candidate from " + id,
        debug + R"(ICE candidate JSON: {"candidate":"candidate:3","sdpMLineIndex":1,"sdpMid":null})"}},
      {"a negative or fractional index is absent",
       R"({"type":"IceCandidate","candidate":"candidate:4","sdp_mline_index":-1,"sdp_mid":3})",
       {"add_ice_candidate " + id + R"( {"candidate":"candidate:4","sdpMLineIndex":null,"sdpMid":null})"},
       {info + "Received ICE candidate from " + id,
        debug + R"(ICE candidate JSON: {"candidate":"candidate:4","sdpMLineIndex":null,"sdpMid":null})"}},
      {"a fractional index is absent",
       R"({"type":"IceCandidate","candidate":"candidate:5","sdp_mline_index":0.5})",
       {"add_ice_candidate " + id + R"( {"candidate":"candidate:5","sdpMLineIndex":null,"sdpMid":null})"},
       {info + "Received ICE candidate from " + id,
        debug + R"(ICE candidate JSON: {"candidate":"candidate:5","sdpMLineIndex":null,"sdpMid":null})"}},
      {"a candidate without candidate text is dropped", R"({"type":"IceCandidate","sdp_mid":"0"})", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    auto fresh = std::make_shared<FakeMedia>(runtime.context().get_executor());
    media = fresh;
    if (c.payload.find("refuse me") != std::string::npos) media->fail("set_remote_answer", "Peer not found");
    // A leave from another id marks the end of what the loop has to handle.
    ScriptedServer server(
        localhost, sends({relay_from(kPeer, c.payload), to_json(ServerMessage{server::PeerLeft{kMarker}})}));
    auto handle = start(server.endpoint());
    ASSERT_TRUE(handle.ok()) << handle.message();
    ASSERT_TRUE(media->wait_for_call("remove_peer " + kMarker.to_string()));
    auto calls = media->calls_except_drains();
    calls.pop_back();
    EXPECT_EQ(calls, c.calls);
    auto lines = session_lines(logs);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), info + "Relay from " + id + ": " + nlohmann::json::parse(c.payload).dump());
    std::vector<std::string> rest(lines.begin() + 1, lines.end() - 1);
    EXPECT_EQ(rest, c.lines);
    // Let this session end before the next case starts capturing lines.
    stop(*handle);
    ASSERT_TRUE(server.recording().wait_for(Kind::close, 1));
  }
}

TEST_F(SessionNegotiation, OffersTrickleCandidatesAndStartCaptureOnce) {
  const std::string id = kPeer.to_string();
  media->fail("start_capture_loop", "No windows configured for capture");
  media->queue_candidates(
      kPeer, {{"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", std::nullopt, std::nullopt},
              {"candidate:2 1 udp 2122260223 127.0.0.1 50001 typ host", "0", 0}});
  ScriptedServer server(localhost, sends({to_json(ServerMessage{server::PeerJoined{kPeer}})}));
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  ASSERT_TRUE(media->wait_for_call("add_peer " + id));

  // First offer: sent, candidates trickled, the capture start fails and is left for the next offer.
  ASSERT_TRUE(runtime.run(handle->start_webrtc(id)).ok());
  ASSERT_TRUE(server.recording().wait_for(Kind::text, 4));
  ASSERT_TRUE(logs.wait_for("[app_lib::host] [DEBUG] ICE candidate polling completed for " + id));
  auto texts = server.recording().texts();
  const std::string relay = R"({"type":"relay","to":")" + id + R"(","payload":)";
  EXPECT_EQ(texts.at(1), relay + R"({"sdp":"v=0 offer","type":"Offer"}})");
  EXPECT_EQ(
      texts.at(2),
      relay +
          R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host","sdp_mid":null,"sdp_mline_index":null,"type":"IceCandidate"}})");
  EXPECT_EQ(
      texts.at(3),
      relay +
          R"({"candidate":"candidate:2 1 udp 2122260223 127.0.0.1 50001 typ host","sdp_mid":"0","sdp_mline_index":0,"type":"IceCandidate"}})");

  // The polling stopped at the end of its window.
  const auto drains = media->calls().size();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(media->calls().size(), drains);

  // The second offer tries the capture start again; the third does not start it once more.
  media->succeed("start_capture_loop");
  ASSERT_TRUE(runtime.run(handle->start_webrtc(id)).ok());
  ASSERT_TRUE(logs.wait_for("[app_lib::host] [INFO] Started capture loop"));
  ASSERT_TRUE(runtime.run(handle->start_webrtc(id)).ok());
  ASSERT_TRUE(server.recording().wait_for(Kind::text, 6));

  EXPECT_EQ(media->calls_except_drains(),
            (std::vector<std::string>{"add_peer " + id, "create_offer " + id, "peer_count",
                                      "start_capture_loop", "create_offer " + id, "peer_count",
                                      "start_capture_loop", "create_offer " + id}));
  // The last line is written once the third offer's send has completed.
  for (int i = 0; i < 200 && host_lines().size() < 14; ++i) std::this_thread::sleep_for(10ms);
  // The polling task runs beside the loop, so its lines are checked apart from the loop's.
  std::vector<std::string> loop_lines, polling_lines;
  for (auto& l : host_lines()) {
    (l.find("Sending ICE candidate") != std::string::npos ? polling_lines : loop_lines).push_back(l);
  }
  EXPECT_EQ(polling_lines, (std::vector<std::string>{
                               "[app_lib::host] [INFO] Sending ICE candidate to " + id +
                                   ": candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host",
                               "[app_lib::host] [INFO] Sending ICE candidate to " + id +
                                   ": candidate:2 1 udp 2122260223 127.0.0.1 50001 typ host",
                           }));
  EXPECT_EQ(loop_lines,
            (std::vector<std::string>{
                "[app_lib::host] [INFO] Connecting to signaling server: " + server.endpoint(),
                "[app_lib::host] [INFO] Successfully registered with session ID: " + kSession,
                "[app_lib::host] [INFO] Peer joined (pending approval): " + id,
                "[app_lib::host] [INFO] Emitted client_connected event for " + id,
                "[app_lib::host] [INFO] Starting WebRTC for client " + id,
                "[app_lib::host] [INFO] Sent SDP offer to " + id,
                "[app_lib::host] [ERROR] Failed to start capture loop: No windows configured for capture",
                "[app_lib::host] [INFO] Starting WebRTC for client " + id,
                "[app_lib::host] [INFO] Sent SDP offer to " + id,
                "[app_lib::host] [INFO] Started capture loop",
                "[app_lib::host] [INFO] Starting WebRTC for client " + id,
                "[app_lib::host] [INFO] Sent SDP offer to " + id,
            }));
}

TEST_F(SessionNegotiation, StoppingEndsCandidatePollingAndReleasesTheMedia) {
  const std::string id = kPeer.to_string();
  ScriptedServer server(localhost, sends({to_json(ServerMessage{server::PeerJoined{kPeer}})}));
  auto timing = fast_timing();
  timing.ice_polling_window = std::chrono::seconds(30);
  auto handle = start(server.endpoint(), std::nullopt, timing);
  ASSERT_TRUE(handle.ok()) << handle.message();
  ASSERT_TRUE(media->wait_for_call("add_peer " + id));
  ASSERT_TRUE(runtime.run(handle->start_webrtc(id)).ok());
  ASSERT_TRUE(media->wait_for_call("drain " + id));

  // The media's streaming threads wind down when its last owner lets go; a polling task still
  // within its window must not keep it alive past the session.
  stop(*handle);
  ASSERT_TRUE(end.wait());
  { const session::HostHandle last = std::move(*handle); }
  bool released = false;
  for (int i = 0; i < 100 && !released; ++i) {
    released = media.use_count() == 1;
    if (!released) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(released) << "owners of the media: " << media.use_count();
}

TEST_F(SessionNegotiation, OffersThatCannotBeMadeOrFindNoPeer) {
  const std::string id = kPeer.to_string();
  ScriptedServer server(localhost, sends({}));
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();

  // Nobody joined: the offer fails, and neither polling nor a capture start follows.
  media->fail("create_offer", "Peer not found");
  ASSERT_TRUE(runtime.run(handle->start_webrtc(id)).ok());
  ASSERT_TRUE(logs.wait_for("[app_lib::host] [ERROR] Failed to create offer: Peer not found"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(media->calls(), (std::vector<std::string>{"create_offer " + id}));

  // An offer while the peer map is empty is sent, but the capture loop is left alone, silently.
  media->succeed("create_offer");
  ASSERT_TRUE(runtime.run(handle->start_webrtc(id)).ok());
  ASSERT_TRUE(server.recording().wait_for(Kind::text, 2));
  ASSERT_TRUE(media->wait_for_call("peer_count"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(media->calls_except_drains(),
            (std::vector<std::string>{"create_offer " + id, "create_offer " + id, "peer_count"}));
  EXPECT_FALSE(logs.contains("[app_lib::host] [INFO] Started capture loop"));
}

// The relay answered with a number where the event belongs.
constexpr int kNoEvent = 12;

// GCC 12 cannot take JSON initializer lists inside coroutines, so the payload is built here.
std::string input_relay(int n) {
  nlohmann::json event =
      n == kNoEvent ? nlohmann::json(5) : nlohmann::json{{"type", "mouse_move"}, {"x", n}, {"y", 0}};
  nlohmann::json payload{{"type", "input"}, {"event", event}};
  return to_json(ServerMessage{server::Relay{kPeer, payload}});
}

// Answers each relay the host sends with one input event from the collaborator (none for kNoEvent).
asio::awaitable<void> answer_relays_with_input(ScriptedPeer& peer) {
  co_await peer.read_text();
  std::string registered = registered_text(kSession);
  co_await peer.send_text(std::move(registered));
  int n = 0;
  for (;;) {
    auto text = co_await peer.read_text();
    if (!text) break;
    if (text->find(R"("type":"relay")") == std::string::npos) continue;
    ++n;
    std::string relay = input_relay(n);
    co_await peer.send_text(std::move(relay));
  }
}

TEST_F(SessionNegotiation, InputIsInjectedOnlyForControllingLevelsAndLetGoWhenControlNarrows) {
  ScriptedServer server(localhost, answer_relays_with_input);
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  const std::string id = kPeer.to_string();
  using L = PermissionLevel;
  struct Step {
    session::HostCommand command;
    bool released;  // whether what the collaborator holds is let go
    bool injected;  // whether the input answering it is injected
  };
  const Step steps[] = {
      {session::SetDriver{id}, false, false},  // pending: no level yet
      {session::Admit{id, L::Observe}, false, false},
      {session::ChangeLevel{id, L::Interact}, false, true},
      {session::ChangeLevel{id, L::Interact}, false, true},
      {session::ChangeLevel{id, L::MixControl}, true, true},
      {session::ChangeLevel{id, L::Interact}, false, true},
      {session::ChangeLevel{id, L::Observe}, true, false},
      {session::Admit{id, L::MixControl}, false, true},
      {session::Refuse{id}, true, false},
      {session::Admit{id, L::Hidden}, false, false},
      {session::Admit{id, L::Interact}, false, true},
  };
  std::vector<std::string> expected;
  int n = 0;
  for (const auto& step : steps) {
    ++n;
    SCOPED_TRACE("step " + std::to_string(n));
    ASSERT_TRUE(tell(*handle, step.command).ok());
    // Wait until the answering event was handled before the next level change.
    ASSERT_TRUE(logs.wait_for("[app_lib::host] [DEBUG] Received input event from " + id +
                              R"(: {"type":"mouse_move","x":)" + std::to_string(n) + R"(,"y":0})"));
    if (step.released) expected.push_back("release " + id);
    if (step.injected) expected.push_back(debug(InputEvent{MouseMove{double(n), 0}}));
  }
  ASSERT_TRUE(tell(*handle, session::SetDriver{id}).ok());
  ASSERT_TRUE(logs.wait_for("[app_lib::host] [WARN] Failed to parse input event: " +
                            parse_input_event(nlohmann::json(5)).message()));
  EXPECT_EQ(input->injected(), expected);

  stop(*handle);
  ASSERT_TRUE(end.wait().has_value());
  expected.push_back("release all");
  EXPECT_EQ(input->injected(), expected) << "the session's end lets go of everything";
}

// A collaborator's own "input" channel: its messages are read, checked against its level and logged as
// an "input" relay payload is; anything else on it is turned away with a line, and the loop goes on.
TEST_F(SessionNegotiation, DirectInputIsReadAndCheckedAsARelayedEventIs) {
  ScriptedServer server(localhost, sends({}));
  auto handle = start(server.endpoint());
  ASSERT_TRUE(handle.ok()) << handle.message();
  const std::string id = kPeer.to_string();
  const std::string host_line = "[app_lib::host] ";
  auto move = [](int x) {
    return R"({"event":{"type":"mouse_move","x":)" + std::to_string(x) + R"(,"y":0},"type":"input"})";
  };
  auto level = [&](session::HostCommand command, const std::string& sent) {
    ASSERT_TRUE(tell(*handle, command).ok());
    ASSERT_TRUE(logs.wait_for(host_line + "[INFO] Sending relay to " + id + ": " + sent));
  };
  auto handled = [&](int x) {
    return logs.wait_for(host_line + "[DEBUG] Received input event from " + id +
                         R"(: {"type":"mouse_move","x":)" + std::to_string(x) + R"(,"y":0})");
  };

  level(session::Admit{id, PermissionLevel::Observe},
        R"({"permission":"observe","type":"PermissionGranted"})");
  ASSERT_TRUE(media->send_direct_input(kPeer, move(1)));
  ASSERT_TRUE(handled(1));
  level(session::ChangeLevel{id, PermissionLevel::Interact},
        R"({"permission":"interact","type":"PermissionChanged"})");
  ASSERT_TRUE(media->send_direct_input(kPeer, move(2)));
  ASSERT_TRUE(handled(2));

  const std::string ignored =
      host_line + "[WARN] Ignored a message from " + id + " on its input channel: not an input event";
  const std::pair<std::string, std::string> junk[] = {
      {"not JSON", ignored},
      {std::string("\x00\xff\x01", 3), ignored},
      {R"({"sdp":"v=0","type":"Answer"})", ignored},
      {R"({"candidate":"c","type":"IceCandidate"})", ignored},
      {R"(["input"])", ignored},
      {R"({"event":5,"type":"input"})",
       host_line + "[WARN] Failed to parse input event: " + parse_input_event(nlohmann::json(5)).message()},
  };
  for (const auto& [message, line] : junk) {
    SCOPED_TRACE(message);
    logs.clear();
    ASSERT_TRUE(media->send_direct_input(kPeer, message));
    ASSERT_TRUE(logs.wait_for(line));
  }
  ASSERT_TRUE(media->send_direct_input(kPeer, move(3)));
  ASSERT_TRUE(handled(3));
  EXPECT_EQ(input->injected(), (std::vector<std::string>{debug(InputEvent{MouseMove{2, 0}}),
                                                         debug(InputEvent{MouseMove{3, 0}})}));

  stop(*handle);
  ASSERT_TRUE(end.wait().has_value());
  EXPECT_FALSE(media->send_direct_input(kPeer, move(4))) << "the ended session takes nothing more";
}

}  // namespace
}  // namespace velarin::app::testing
