// The test collaborator against the real signaling server over TLS and a real offering peer, with the
// test playing the host by hand so every payload it sends and receives can be checked on the wire.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "collaborator/test_collaborator.h"
#include "network/packet_buffer.h"
#include "network/peer_connection.h"
#include "network/peer_factory.h"
#include "signal/signal_server_process.h"
#include "signal/signal_test_client.h"
#include "testing/loopback_peers.h"
#include "testing/packet_fixtures.h"
#include "velarin/shared/json_reader.h"

namespace velarin::collaborator {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using velarin::host::testing::loopback_ice;
using velarin::testing::SignalServerProcess;
using velarin::testing::SignalTestClient;

// Gives each test its own signaling server process, a connected and registered host, and a peer
// factory that permits loopback. SetUp builds them in that order because each step uses the one
// before: the host connects to the server, and registration yields the session and host ids. The
// options helper then points a collaborator at that server and session, while next_relay reads
// what it sends back to the host. Members are destroyed in reverse order, so the host connection
// goes away before the server it uses.
class CollaboratorSession : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal, so the test body is skipped and never dereferences a null
  // server_ or host_.
  void SetUp() override {
    auto started = SignalServerProcess::start();
    ASSERT_TRUE(started.ok()) << started.message();
    server_ = std::move(*started);
    auto host = SignalTestClient::connect(*server_);
    ASSERT_TRUE(host.ok()) << host.message();
    host_ = std::move(*host);
    auto registered = host_->register_host("correct horse");
    ASSERT_TRUE(registered.ok()) << registered.message();
    session_ = registered->session_id;
    host_id_ = registered->client_id;
    auto factory = host::PeerFactory::create({.allow_loopback = true});
    ASSERT_TRUE(factory.ok()) << factory.message();
    factory_ = std::move(*factory);
  }

  // An empty optional means joining with no password at all, not with an empty one. Since a
  // factory is supplied, the collaborator's own allow_loopback setting has no effect.
  CollaboratorOptions options(std::optional<std::string> password) {
    CollaboratorOptions o;
    o.server_url = server_->url();
    o.ca_file = server_->certificates().ca_file.string();
    o.session_id = session_.to_string();
    o.password = std::move(password);
    o.ice = loopback_ice();
    o.factory = factory_;
    return o;
  }

  // The next relay the host receives from the collaborator, skipping nothing else silently.
  std::optional<server::Relay> next_relay(std::chrono::milliseconds timeout) {
    // An empty result has two meanings: nothing arrived in time, which is left to the caller to
    // judge, or something other than a relay arrived, which also marks the test as failed.
    auto message = host_->receive_message(timeout);
    if (!message) return std::nullopt;
    auto* relay = std::get_if<server::Relay>(&*message);
    if (!relay) {
      ADD_FAILURE() << "host got " << debug(*message);
      return std::nullopt;
    }
    return *relay;
  }

  std::unique_ptr<SignalServerProcess> server_;
  std::unique_ptr<SignalTestClient> host_;
  SessionId session_;
  ClientId host_id_;
  std::shared_ptr<host::PeerFactory> factory_;
};

TEST_F(CollaboratorSession, JoinFailuresCarryTheServersAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> password;
    std::string session;
    std::string error_prefix;
  };
  // The random id is well formed but was never registered, so the server has to reject it. "1234"
  // does not parse as a session code, and its expected text has no "code - " prefix.
  const Case cases[] = {
      {"no password", std::nullopt, session_.to_string(), "password_required - "},
      {"wrong password", "wrong", session_.to_string(), "invalid_password - "},
      {"unknown session", "correct horse", SessionId::random().to_string(), "session_not_found - "},
      {"not a session code", "correct horse", "1234", "Invalid session code: 1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options(c.password);
    o.session_id = c.session;
    auto collaborator = TestCollaborator::start(o);
    ASSERT_FALSE(collaborator.ok());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that leaves the rest of the server's wording free.
    EXPECT_EQ(collaborator.message().rfind(c.error_prefix, 0), 0u) << collaborator.message();
  }
  // Password and session are both valid here, which leaves the unreadable CA file as the reason
  // for failing.
  auto bad_ca = options("correct horse");
  bad_ca.ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(TestCollaborator::start(bad_ca).ok());
}

TEST_F(CollaboratorSession, AnswersReceivesMediaSendsInputAndFollowsControlNotices) {
  auto started = TestCollaborator::start(options("correct horse"));
  ASSERT_TRUE(started.ok()) << started.message();
  auto& collaborator = **started;
  const ClientId me = collaborator.state().client_id;
  EXPECT_TRUE(collaborator.state().joined);

  // The join notice has to be consumed now; left in the queue, next_relay would report it as an
  // unexpected message.
  auto joined = host_->receive_as<server::PeerJoined>();
  ASSERT_TRUE(joined.ok()) << joined.message();
  EXPECT_EQ(joined->peer_id, me);

  // Admission, then the offer, as the host session does it.
  ASSERT_TRUE(host_->relay(me, json::parse(R"({"permission":"interact","type":"PermissionGranted"})")).ok());
  auto pc = host::PeerConnection::with_ice_config(loopback_ice(), factory_);
  ASSERT_TRUE(pc.ok()) << pc.message();
  auto& peer = **pc;
  // The channel must exist before the offer is created, otherwise the SDP would have no data
  // section for the collaborator to answer.
  ASSERT_TRUE(peer.create_data_channel().ok());
  auto offer = peer.create_offer();
  ASSERT_TRUE(offer.ok()) << offer.message();
  ASSERT_TRUE(host_->relay(me, json{{"sdp", *offer}, {"type", "Offer"}}).ok());

  bool answered = false;
  int candidates_from_collaborator = 0;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // The channel may open on the host's candidates alone (the collaborator's address is learnt from its
  // checks), so also wait for the collaborator's own trickled candidates.
  while (std::chrono::steady_clock::now() < deadline &&
         !(peer.is_data_channel_ready() && answered && candidates_from_collaborator > 0)) {
    // Gathering goes on after the offer is made, so new candidates are collected and relayed on
    // every pass.
    for (const auto& c : peer.drain_ice_candidates()) {
      json payload{{"candidate", c.candidate},
                   {"sdp_mid", nullptr},
                   {"sdp_mline_index", nullptr},
                   {"type", "IceCandidate"}};
      if (c.sdp_mid) payload["sdp_mid"] = *c.sdp_mid;
      if (c.sdp_mline_index) payload["sdp_mline_index"] = *c.sdp_mline_index;
      ASSERT_TRUE(host_->relay(me, payload).ok());
    }
    // The short wait keeps the loop returning to drain the host's candidates; a timeout here is
    // normal and just starts another pass.
    auto relay = next_relay(50ms);
    if (!relay) continue;
    EXPECT_EQ(relay->from, me);
    const json& p = relay->payload;
    if (p.value("type", "") == "Answer") {
      // The JSON library keeps object keys sorted, so "sdp" comes before "type" and the dump has a
      // predictable start. An extra key sorting before "sdp" would fail this check.
      EXPECT_EQ(p.dump().rfind(R"({"sdp":"v=0)", 0), 0u) << p.dump();
      ASSERT_TRUE(peer.set_remote_answer(p.at("sdp").get<std::string>()).ok());
      answered = true;
    } else if (p.value("type", "") == "IceCandidate") {
      // A candidate can be applied only once the remote description is set, so the collaborator
      // must send its answer first.
      ASSERT_TRUE(answered) << "candidate before the answer";
      EXPECT_TRUE(p.contains("sdp_mid") && p.contains("sdp_mline_index")) << p.dump();
      EXPECT_FALSE(p.contains("sdpMid") || p.contains("sdpMLineIndex")) << p.dump();
      // Relays spell these keys in snake case, while the peer connection is given the camel case
      // form, so they are renamed here.
      json init{{"candidate", p.at("candidate")},
                {"sdpMid", p.at("sdp_mid")},
                {"sdpMLineIndex", p.at("sdp_mline_index")}};
      EXPECT_TRUE(peer.add_ice_candidate(init.dump()).ok()) << init.dump();
      ++candidates_from_collaborator;
    } else {
      ADD_FAILURE() << "unexpected payload " << p.dump();
    }
  }
  // The loop also ends when the deadline passes, so each condition is checked again.
  ASSERT_TRUE(answered);
  ASSERT_TRUE(peer.is_data_channel_ready());
  EXPECT_GT(candidates_from_collaborator, 0);
  // The host seeing its channel ready does not prove that the collaborator has noticed it yet.
  ASSERT_TRUE(collaborator.wait_until([](const CollaboratorState& s) { return s.channel_open; }, 5s));

  // Media: a three-chunk frame with audio and garbage between its chunks, a frame cut short by the
  // next sequence, and a one-chunk frame.
  using namespace velarin::host::testing;
  const auto big = jpeg_bytes(20000, 1);
  const auto small = jpeg_bytes(3000, 2);
  const auto f1 = frame_messages(1, big, 77);
  const auto f2 = frame_messages(2, big, 77);
  const auto f3 = frame_messages(3, small, 77);
  // Nine messages: frame 1 completes despite the audio and garbage between its chunks, frame 2
  // gets two of its three chunks and is dropped when frame 3 begins, and frame 3 completes at
  // once. That gives two complete, one dropped and one malformed. The second audio block starts at
  // 480, where the first (0 + 480) ended, so no discontinuity is counted.
  const std::vector<std::vector<std::uint8_t>> sent{f1[0],
                                                    audio_message(0, 480, 48000, 2, 3840, 3840),
                                                    f1[1],
                                                    std::vector<std::uint8_t>{9, 9, 9},
                                                    f1[2],
                                                    f2[0],
                                                    f2[1],
                                                    f3[0],
                                                    audio_message(480, 480, 48000, 2, 3840, 3840)};
  for (const auto& m : sent) ASSERT_TRUE(peer.send_data(host::PacketBuffer::copy_of(m)).ok());
  // The malformed message counts too, so reaching nine means everything sent has been handled and
  // the exact counts below are stable.
  ASSERT_TRUE(collaborator.wait_until([](const CollaboratorState& s) { return s.media.messages >= 9; }, 10s));
  auto s = collaborator.state();
  EXPECT_EQ(s.media.frames_complete, 2u);
  EXPECT_EQ(s.media.frames_dropped, 1u);
  EXPECT_EQ(s.media.malformed, 1u);
  EXPECT_EQ(s.media.audio_blocks, 2u);
  EXPECT_EQ(s.media.audio_discontinuities, 0u);
  ASSERT_TRUE(s.last_frame);
  EXPECT_EQ(s.last_frame->sequence, 3u);
  EXPECT_EQ(s.last_frame->window_id, 77u);
  EXPECT_EQ(s.last_frame->jpeg, small);

  // Input reaches the host as an "input" payload the host can read.
  const InputEvent click = MouseDown{12.5, 40, MouseButton::Right};
  ASSERT_TRUE(collaborator.send_input(click).ok());
  // Late trickled candidates of the collaborator may still be on their way: look past them.
  auto input = next_relay(5s);
  // Skipping stops after 20 candidates, or as soon as a wait yields nothing, so a missing input
  // fails the test rather than looping forever.
  for (int i = 0; i < 20 && input && input->payload.value("type", "") == "IceCandidate"; ++i)
    input = next_relay(5s);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->payload.dump().rfind(R"({"event":{)", 0), 0u) << input->payload.dump();
  EXPECT_EQ(input->payload.at("type"), "input");
  auto event = parse_input_event(input->payload.at("event"));
  ASSERT_TRUE(event.ok()) << event.message();
  EXPECT_EQ(*event, click);

  // Control notices in order; a wrongly spelt type is nobody's notice.
  ASSERT_TRUE(host_->relay(me, json::parse(R"({"is_driver":true,"type":"DriverStatus"})")).ok());
  ASSERT_TRUE(host_->relay(me, json::parse(R"({"permission":"observe","type":"PermissionChanged"})")).ok());
  // Types are case sensitive: "offer" is not "Offer", so this raises unknown_relays to 1 and adds
  // no notice.
  ASSERT_TRUE(host_->relay(me, json::parse(R"({"sdp":"x","type":"offer"})")).ok());
  ASSERT_TRUE(host_->relay(me, json::parse(R"({"type":"PermissionDenied"})")).ok());
  ASSERT_TRUE(host_->send(ClientMessage{client::KickClient{me, "Connection denied by host"}}).ok());
  // The kick is sent last, so waiting for it lets the state be read after the earlier notices have
  // been recorded.
  ASSERT_TRUE(collaborator.wait_until([](const CollaboratorState& st) { return st.kicked; }, 5s));
  s = collaborator.state();
  // The first entry dates from the admission before the offer, as notices accumulate over the
  // whole session.
  EXPECT_EQ(s.notices, (std::vector<std::string>{"PermissionGranted interact", "DriverStatus true",
                                                 "PermissionChanged observe", "PermissionDenied",
                                                 "kicked Connection denied by host"}));
  EXPECT_TRUE(s.is_driver);
  EXPECT_TRUE(s.denied);
  // The denial clears the level, although "observe" had been set just before it.
  EXPECT_FALSE(s.permission);
  EXPECT_EQ(s.unknown_relays, 1u);
  EXPECT_EQ(s.kick_reason, "Connection denied by host");
  EXPECT_EQ(s.host_id, host_id_);

  collaborator.stop();
  (void)peer.close();
}

}  // namespace
}  // namespace velarin::collaborator
