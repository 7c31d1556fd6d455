// Real peer connections in one process, on loopback only (run inside a namespace that has only lo).
#include "network/peer_connection.h"
#include "events/events.h"
#include "events/tests/event_recorder.h"
#include "testing/answering_peer.h"
#include "testing/loopback_peers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

namespace velarin::host {
namespace {

using namespace std::chrono_literals;
using testing::loopback_ice;
using testing::to_candidate_init;

// Each test gets a new fixture and so its own factory, which the hosts and remotes made here
// share. A failed assertion in SetUp() keeps the test body from running with a null factory.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = PeerFactory::create(PeerFactoryOptions{.allow_loopback = true});
    ASSERT_TRUE(created) << created.message();
    factory = *created;
  }

  // ASSERT_* cannot be used in a function that returns a value, so a failure is recorded and null
  // returned. Callers have to check the pointer before using it; make_remote() works the same way.
  std::unique_ptr<PeerConnection> make_host() {
    auto host = PeerConnection::with_ice_config(loopback_ice(), factory);
    EXPECT_TRUE(host) << host.message();
    return host ? std::move(*host) : nullptr;
  }
  std::unique_ptr<AnsweringPeer> make_remote(AnsweringPeer::MessageHandler handler = {}) {
    auto remote = AnsweringPeer::create(loopback_ice(), factory, std::move(handler));
    EXPECT_TRUE(remote) << remote.message();
    return remote ? std::move(*remote) : nullptr;
  }

  // Offer, answer and trickled candidates both ways until both ends see the channel open.
  // Returns the host's candidates as drained.
  std::vector<IceCandidateData> negotiate(PeerConnection& host, AnsweringPeer& remote) {
    // The host's channel must have been created before this call, because the offer describes it
    // and the loop below waits for it to open.
    std::vector<IceCandidateData> host_candidates;
    auto offer = host.create_offer();
    EXPECT_TRUE(offer) << offer.message();
    // EXPECT_* does not leave the function, so each failed step returns by hand. The caller then
    // sees a channel that is not ready.
    if (!offer) return host_candidates;
    auto answer = remote.answer(*offer);
    EXPECT_TRUE(answer) << answer.message();
    if (!answer) return host_candidates;
    auto applied = host.set_remote_answer(*answer);
    EXPECT_TRUE(applied) << applied.message();
    // Candidates keep appearing while the connection is being made, so both sides are drained on
    // each pass, for at most 10 s.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      for (auto& c : host.drain_ice_candidates()) {
        auto added = remote.add_ice_candidate(to_candidate_init(c));
        EXPECT_TRUE(added) << added.message();
        // Moved only after to_candidate_init() has read it.
        host_candidates.push_back(std::move(c));
      }
      for (auto& json : remote.drain_ice_candidates()) {
        auto added = host.add_ice_candidate(json);
        EXPECT_TRUE(added) << added.message();
      }
      // The remote is asked only once the host is ready. Both ends are needed, since one may see
      // the channel open before the other.
      if (host.is_data_channel_ready() && remote.wait_for_channel_open(10ms)) break;
      std::this_thread::sleep_for(10ms);
    }
    // The loop also ends when time runs out; these two checks turn that into a failure.
    EXPECT_TRUE(host.is_data_channel_ready());
    EXPECT_TRUE(remote.wait_for_channel_open(0ms));
    return host_candidates;
  }

  std::shared_ptr<PeerFactory> factory;
};

// Goes through the steps of negotiate() by hand, so that the offer text and the state between the
// steps can be checked as well.
TEST_F(PeerTest, OfferAnswerAndTrickledCandidatesOpenTheFramesChannel) {
  testing::EventRecorder log;
  auto host = make_host();
  auto remote = make_remote();
  ASSERT_TRUE(host && remote);
  EXPECT_FALSE(host->is_data_channel_ready());
  ASSERT_TRUE(host->create_data_channel());
  // Creating the channel does not open it; that takes a connected remote.
  EXPECT_FALSE(host->is_data_channel_ready());

  auto offer = host->create_offer();
  ASSERT_TRUE(offer) << offer.message();
  EXPECT_NE(offer->find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos) << *offer;
  EXPECT_EQ(offer->find("a=candidate"), std::string::npos) << "candidates trickle, the offer does not wait";
  auto answer = remote->answer(*offer);
  ASSERT_TRUE(answer) << answer.message();
  ASSERT_TRUE(host->set_remote_answer(*answer));

  std::vector<IceCandidateData> trickled;
  // The wait inside the condition paces the loop, so no separate sleep is needed.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < end && !remote->wait_for_channel_open(10ms);) {
    for (auto& c : host->drain_ice_candidates()) {
      ASSERT_TRUE(remote->add_ice_candidate(to_candidate_init(c)));
      trickled.push_back(c);
    }
    for (auto& json : remote->drain_ice_candidates()) ASSERT_TRUE(host->add_ice_candidate(json));
  }
  // Zero wait: this only asks whether the loop ended by success or by timeout.
  ASSERT_TRUE(remote->wait_for_channel_open(0ms));
  EXPECT_TRUE(host->is_data_channel_ready());

  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(trickled.empty());
  for (const auto& c : trickled) {
    EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
    EXPECT_TRUE(c.sdp_mid.has_value());
    // The data channel is the only thing offered, so its section is the first and has index 0.
    EXPECT_EQ(c.sdp_mline_index, std::optional<std::uint16_t>(0));
  }

  auto info = remote->channel_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->label, "frames");
  EXPECT_TRUE(info->ordered);
  EXPECT_FALSE(info->negotiated);
  EXPECT_EQ(info->protocol, "");
  // With neither limit set, a message is retransmitted until it arrives. Together with `ordered`
  // this makes the channel reliable, which the tests of order and content below depend on.
  EXPECT_FALSE(info->max_retransmits);
  EXPECT_FALSE(info->max_packet_life_time_ms);

  // This line is written while the connection is being created, so it is there already. The others
  // report changes that may be logged slightly after the channel is seen open, hence wait_for().
  EXPECT_TRUE(log.has("INFO Configuring 1 ICE server(s)"));
  EXPECT_TRUE(log.wait_for("INFO Data channel opened"));
  EXPECT_TRUE(log.wait_for("INFO Peer connection state: Connected"));
  EXPECT_TRUE(log.wait_for("DEBUG ICE connection state: Checking"));
  EXPECT_TRUE(log.wait_for("DEBUG ICE connection state: Connected"));
  // State and channel events only keep the queue moving: draining yields no more candidates.
  for (const auto& c : host->drain_ice_candidates()) EXPECT_TRUE(c.candidate.starts_with("candidate:"));
  // The drain above may still return late candidates; a second one straight after it must find
  // nothing.
  EXPECT_TRUE(host->drain_ice_candidates().empty());
}

// The collaborator's way to the host that does not pass the signaling server: text messages on
// "input", in order; a host that did not open it gets nothing that way.
TEST_F(PeerTest, TheInputChannelCarriesTheCollaboratorsMessagesToTheHost) {
  // Declared before the host because its message handler refers to all three: locals are destroyed
  // in reverse order, so they outlive the host. The mutex is needed because the handler can run on
  // another thread than the test.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, bool>> received;
  auto host = make_host();
  auto remote = make_remote();
  ASSERT_TRUE(host && remote);
  ASSERT_TRUE(host->create_data_channel());
  ASSERT_TRUE(host->create_input_channel([&](std::string message, bool binary) {
    std::lock_guard lock(mutex);
    received.emplace_back(std::move(message), binary);
    arrived.notify_all();
  }));
  negotiate(*host, *remote);
  // negotiate() waits only for the frames channel. The input channel opens on its own, so it gets
  // up to 500 × 10 ms = 5 s more.
  for (int i = 0; i < 500 && !remote->input_channel_open(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(remote->input_channel_open());
  EXPECT_EQ(remote->channel_info()->label, "frames") << "media still comes on frames";

  // An ordinary message, an empty one that must still arrive as a message, and one of 70,000
  // characters, longer than 65,536.
  const std::vector<std::string> sent = {R"({"sequence":7,"type":"Ack"})", "", std::string(70'000, 'x')};
  for (const auto& text : sent) ASSERT_TRUE(remote->send_input(text)) << text.size();
  {
    std::unique_lock lock(mutex);
    // The predicate looks at the count first, so messages that arrived before this wait are not
    // missed. The lock stays held while the contents are compared.
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return received.size() == sent.size(); }));
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(received[i].first, sent[i]) << i;
      EXPECT_FALSE(received[i].second) << "text, not binary";
    }
  }
  // The frames channel must still carry data from host to remote with the input channel in use.
  ASSERT_TRUE(host->send_data(PacketBuffer::copy_of(std::vector<std::uint8_t>{1, 2, 3})));
  EXPECT_EQ(remote->wait_for_messages(1, 10s).size(), 1u);

  // The second pair differs only in that its host never calls create_input_channel(), so the
  // remote has no channel to send on even though it is connected.
  auto plain_host = make_host();
  auto plain_remote = make_remote();
  ASSERT_TRUE(plain_host && plain_remote);
  ASSERT_TRUE(plain_host->create_data_channel());
  negotiate(*plain_host, *plain_remote);
  const Status refused = plain_remote->send_input("{}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "No input channel");
}

std::vector<PacketBuffer> numbered_packets() {
  // Zero-length first, then sizes around the frame chunk size and the stack's message limit.
  const std::size_t sizes[] = {0, 1, 13, 8229, 8229, 8229, 4096, 65536, 262144, 0, 8229};
  std::vector<PacketBuffer> packets;
  std::uint8_t seed = 1;
  // 20 rounds of 11 sizes give 220 packets. The seed goes up for empty ones too, running from 1 to
  // 220 without wrapping, so each non-empty packet starts with a byte of its own and a swapped
  // pair shows up. Packet 1 holds the single byte 2; packet 2 starts 3, 34, 65.
  for (int round = 0; round < 20; ++round) {
    for (auto size : sizes) {
      auto packet = PacketBuffer::allocate(size);
      auto out = packet.writable();
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
      ++seed;
      packets.push_back(std::move(packet));
    }
  }
  return packets;
}

TEST_F(PeerTest, BinaryMessagesArriveIntactAndInOrderAtEveryPeer) {
  auto host_a = make_host();
  auto host_b = make_host();
  auto remote_a = make_remote();
  auto remote_b = make_remote();
  ASSERT_TRUE(host_a && host_b && remote_a && remote_b);
  ASSERT_TRUE(host_a->create_data_channel());
  ASSERT_TRUE(host_b->create_data_channel());
  negotiate(*host_a, *remote_a);
  negotiate(*host_b, *remote_b);
  ASSERT_TRUE(host_a->is_data_channel_ready() && host_b->is_data_channel_ready());

  // One buffer goes to both peers; the stack holds it without a copy of ours. Peer a gets them one
  // by one, peer b in batches of seven, the way a frame's chunks go.
  const auto packets = numbered_packets();
  // Waits until no more than 4 MiB is queued, for at most 1000 sleeps of 1 ms. It reports nothing
  // on timeout: the send that follows is tried anyway and its result is checked.
  const auto wait_for_room = [](PeerConnection& host) {
    for (int attempt = 0; attempt < 1000 && host.buffered_amount() > 4u << 20; ++attempt) {
      std::this_thread::sleep_for(1ms);
    }
  };
  std::size_t total = 0;
  for (const auto& packet : packets) {
    total += packet.size();
    wait_for_room(*host_a);
    auto sent = host_a->send_data(packet);
    ASSERT_TRUE(sent) << sent.message();
  }
  // The sizes add up to 364,706 bytes a round, 7,294,120 in all. That is above the 4 MiB that
  // wait_for_room() allows in the queue, so the packets cannot all just sit there.
  EXPECT_GT(total, 5u << 20);
  // 220 packets make 31 batches of seven and a last one of three; std::min keeps that one inside
  // the vector.
  for (std::size_t first = 0; first < packets.size(); first += 7) {
    const auto last = packets.begin() + static_cast<std::ptrdiff_t>(std::min(first + 7, packets.size()));
    wait_for_room(*host_b);
    // The batch vector copies PacketBuffer objects, not their bytes: copies share storage, so peer
    // b sends from the same memory as peer a.
    auto sent = host_b->send_batch(std::make_shared<const std::vector<PacketBuffer>>(
                                       packets.begin() + static_cast<std::ptrdiff_t>(first), last),
                                   std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(sent) << sent.message();
    // A successful call is not enough, because a batch can also come back as refused, with the
    // reason in `refusal`.
    ASSERT_EQ(sent->outcome, BatchResult::Outcome::sent) << sent->refusal;
  }

  for (auto* remote : {remote_a.get(), remote_b.get()}) {
    std::vector<ReceivedMessage> received;
    for (auto end = std::chrono::steady_clock::now() + 20s;
         received.size() < packets.size() && std::chrono::steady_clock::now() < end;) {
      // Asks only for what is still missing and appends it, which keeps the order of arrival. The
      // 100 ms limit lets the loop look at its 20 s deadline even if nothing comes.
      auto more = remote->wait_for_messages(packets.size() - received.size(), 100ms);
      std::move(more.begin(), more.end(), std::back_inserter(received));
    }
    // Must be fatal: the loop below uses the packet index on both lists.
    ASSERT_EQ(received.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_TRUE(received[i].binary) << i;
      ASSERT_TRUE(std::ranges::equal(received[i].bytes, packets[i].bytes())) << "message " << i;
    }
  }
}

TEST_F(PeerTest, TwoSendersOnOnePeerKeepEachOnesOrder) {
  auto host = make_host();
  auto remote = make_remote();
  ASSERT_TRUE(host && remote);
  ASSERT_TRUE(host->create_data_channel());
  negotiate(*host, *remote);
  ASSERT_TRUE(host->is_data_channel_ready());

  // Like the frame and audio distributors: each message carries its sender and sequence number.
  constexpr int kPerSender = 300;
  // Byte 0 is the sender, bytes 1 and 2 the sequence number with the high byte first, and the rest
  // repeats the sender. Message 299 of sender 1 starts 1, 1, 43, since 256 + 43 = 299. Bytes of
  // two messages mixed together would break the fill or the size.
  auto sender = [&](std::uint8_t id, std::size_t size) {
    for (int n = 0; n < kPerSender; ++n) {
      auto packet = PacketBuffer::allocate(size);
      auto out = packet.writable();
      out[0] = id;
      out[1] = static_cast<std::uint8_t>(n >> 8);
      out[2] = static_cast<std::uint8_t>(n);
      std::fill(out.begin() + 3, out.end(), id);
      // Both threads look at the same queue, so this 2 MiB limit covers their combined traffic.
      // After 1000 sleeps the send goes ahead regardless.
      for (int i = 0; i < 1000 && host->buffered_amount() > (2u << 20); ++i) std::this_thread::sleep_for(1ms);
      auto sent = host->send_data(packet);
      EXPECT_TRUE(sent) << sent.message();
    }
  };
  // The two sizes differ so that the receiver can match a message's length against its sender.
  // Both threads use locals by reference and must be joined before the test returns.
  std::thread frames(sender, 1, 8229);
  std::thread audio(sender, 2, 1933);
  frames.join();
  audio.join();

  std::vector<ReceivedMessage> received;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       received.size() < 2 * kPerSender && std::chrono::steady_clock::now() < end;) {
    auto more = remote->wait_for_messages(2 * kPerSender - received.size(), 100ms);
    std::move(more.begin(), more.end(), std::back_inserter(received));
  }
  ASSERT_EQ(received.size(), 2u * kPerSender);
  // The next number expected from each sender, indexed by its id; slot 0 is unused. How the two
  // senders interleave is left open: 1/0, 2/0, 1/1 passes, while 1/1 before 1/0 fails.
  int next[3] = {0, 0, 0};
  for (const auto& m : received) {
    // This check and the one on id are fatal because they guard the reads of the first three bytes
    // and the index into next.
    ASSERT_GE(m.bytes.size(), 3u);
    const auto id = m.bytes[0];
    ASSERT_TRUE(id == 1 || id == 2);
    EXPECT_EQ(m.bytes.size(), id == 1 ? 8229u : 1933u);
    // EXPECT_EQ evaluates its arguments once, so the counter moves by exactly one per message.
    EXPECT_EQ((m.bytes[1] << 8) | m.bytes[2], next[id]++);
    EXPECT_TRUE(std::all_of(m.bytes.begin() + 3, m.bytes.end(), [&](std::uint8_t b) { return b == id; }));
  }
}

TEST_F(PeerTest, SharedDefaultFactoryLivesWhileHeld) {
  auto first = PeerFactory::shared_default();
  auto second = PeerFactory::shared_default();
  ASSERT_TRUE(first && second);
  // Both results are held while they are compared, so equal pointers mean one shared object and
  // not an address used again.
  EXPECT_EQ(first->get(), second->get());
  // Without a factory, a connection uses (and holds) the shared one.
  auto host = PeerConnection::with_ice_config(loopback_ice());
  ASSERT_TRUE(host) << host.message();
  EXPECT_TRUE((*host)->create_data_channel());
}

// No offer is ever made here, so the channel stays in its connecting state and the results do not
// depend on timing.
TEST_F(PeerTest, SendingNeedsACreatedAndOpenChannel) {
  auto host = make_host();
  ASSERT_TRUE(host);
  const auto packet = PacketBuffer::copy_of(std::vector<std::uint8_t>{1, 2, 3});

  auto before_channel = host->send_data(packet);
  ASSERT_FALSE(before_channel);
  EXPECT_EQ(before_channel.message(), "Data channel not created");
  auto batch_before_channel =
      host->send_batch(std::make_shared<const std::vector<PacketBuffer>>(1, packet), 0);
  EXPECT_EQ(batch_before_channel.message(), "Data channel not created");
  // Without a channel the amount is simply 0, so callers may ask for it at any stage.
  EXPECT_EQ(host->buffered_amount(), 0u);

  ASSERT_TRUE(host->create_data_channel());
  auto before_open = host->send_data(packet);
  ASSERT_FALSE(before_open);
  EXPECT_EQ(before_open.message(), "Data channel is not open (connecting)");
  EXPECT_FALSE(host->is_data_channel_ready());
  auto batch_before_open = host->send_batch(std::make_shared<const std::vector<PacketBuffer>>(2, packet), 0);
  ASSERT_TRUE(batch_before_open) << batch_before_open.message();
  // The two calls report a channel that is not open differently: send_data() returns an error,
  // while send_batch() succeeds with the outcome `refused` and the same text in `refusal`. Only a
  // channel that was never created is an error for both.
  EXPECT_EQ(batch_before_open->outcome, BatchResult::Outcome::refused);
  EXPECT_EQ(batch_before_open->refusal, "Data channel is not open (connecting)");
}

TEST_F(PeerTest, EmptyIceListCreatesNoConnection) {
  testing::EventRecorder log;
  auto created = PeerConnection::with_ice_config(IceConfig{}, factory);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.message(), "No ICE servers configured");
  // The refusal has to come before the "Configuring" line is logged.
  EXPECT_TRUE(log.lines().empty());

  auto two = PeerConnection::with_ice_config(
      IceConfig{
          {IceServer::stun("stun:127.0.0.1:3478"),
           IceServer{{"turn:127.0.0.1:3478?transport=udp"}, std::string("user"), std::string("secret")}}},
      factory);
  // Servers of both kinds are accepted in one list, and the count in the log covers them all.
  ASSERT_TRUE(two) << two.message();
  EXPECT_TRUE(log.has("INFO Configuring 2 ICE server(s)"));
}

TEST_F(PeerTest, UnusableIceServerUrlIsTheStacksError) {
  auto created = PeerConnection::with_ice_config(IceConfig{{IceServer::stun("")}}, factory);
  // The list has one entry, so this is not the "No ICE servers configured" case. The wording
  // belongs to the stack, so only the presence of a message is checked.
  ASSERT_FALSE(created);
  EXPECT_FALSE(created.message().empty());
}

TEST_F(PeerTest, MalformedAnswersAndCandidatesAreErrors) {
  auto host = make_host();
  auto remote = make_remote();
  ASSERT_TRUE(host && remote);
  ASSERT_TRUE(host->create_data_channel());
  auto offer = host->create_offer();
  ASSERT_TRUE(offer);

  // A candidate before any answer: the stack has nothing to add it to.
  auto early = host->add_ice_candidate(
      R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host","sdpMid":"0","sdpMLineIndex":0})");
  EXPECT_FALSE(early);

  // A rejected answer must leave the offer pending. The real answer further down is applied to
  // that same offer and would fail otherwise.
  for (const char* bad_sdp : {"", "not sdp at all", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"}) {
    auto applied = host->set_remote_answer(bad_sdp);
    ASSERT_FALSE(applied) << bad_sdp;
    EXPECT_FALSE(applied.message().empty());
  }

  auto answer = remote->answer(*offer);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(host->set_remote_answer(*answer));

  struct Case {
    const char* name;
    const char* json;
  };
  // The cases go from text that does not parse, through wrong fields, to well-formed JSON that the
  // stack turns down. The index 70000 does not fit in 16 bits; cut down to them it would silently
  // become 4464. The last case names a section that the offer does not have.
  const Case kBad[] = {
      {"not JSON", "candidate:1 1 udp"},
      {"truncated JSON", R"({"candidate":"candidate:1)"},
      {"not an object", R"(["candidate:1"])"},
      {"no candidate field", R"({"sdpMid":"0","sdpMLineIndex":0})"},
      {"candidate not a string", R"({"candidate":5,"sdpMid":"0"})"},
      {"index out of range",
       R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 1 typ host","sdpMLineIndex":70000})"},
      {"candidate text the stack cannot read",
       R"({"candidate":"candidate:garbage","sdpMid":"0","sdpMLineIndex":0})"},
      {"unknown media section",
       R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host","sdpMid":"9"})"},
  };
  for (const auto& c : kBad) {
    auto added = host->add_ice_candidate(c.json);
    ASSERT_FALSE(added) << c.name;
    EXPECT_FALSE(added.message().empty()) << c.name;
  }

  // The connection is still usable after all that.
  negotiate(*host, *remote);
  // negotiate() has made a fresh offer on a connection that already had its first answer applied,
  // so this also covers a repeated exchange.
  EXPECT_TRUE(host->is_data_channel_ready());
  // The end-of-candidates marker browsers send is accepted and adds nothing.
  EXPECT_TRUE(host->add_ice_candidate(R"({"candidate":"","sdpMid":"0","sdpMLineIndex":0})"));
}

TEST_F(PeerTest, ClosingTheHostClosesTheRemoteChannel) {
  testing::EventRecorder log;
  auto host = make_host();
  auto remote = make_remote();
  ASSERT_TRUE(host && remote);
  ASSERT_TRUE(host->create_data_channel());
  negotiate(*host, *remote);
  ASSERT_TRUE(host->is_data_channel_ready());

  ASSERT_TRUE(host->close());
  // Holds as soon as close() returns, whereas the remote learns of it over the network and gets up
  // to 5 s.
  EXPECT_FALSE(host->is_data_channel_ready());
  EXPECT_TRUE(remote->wait_for_channel_closed(5s));
  auto after = host->send_data(PacketBuffer::allocate(4));
  ASSERT_FALSE(after);
  // The channel still counts as created after close(), so the error names its state and not "Data
  // channel not created".
  EXPECT_EQ(after.message(), "Data channel is not open (closed)");
  EXPECT_TRUE(log.wait_for("INFO Peer connection state: Closed"));
  EXPECT_TRUE(host->close()) << "closing twice is harmless";
}

TEST_F(PeerTest, RemoteGoingAwayIsSeenByTheHost) {
  auto host = make_host();
  auto remote = make_remote();
  ASSERT_TRUE(host && remote);
  ASSERT_TRUE(host->create_data_channel());
  negotiate(*host, *remote);
  ASSERT_TRUE(host->is_data_channel_ready());

  // Destroys the remote without any call on the host, which has to notice by itself. The loop
  // below gives it up to 500 × 10 ms = 5 s.
  remote.reset();
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = !host->is_data_channel_ready();
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_FALSE(host->send_data(PacketBuffer::allocate(1)));
}

TEST_F(PeerTest, DroppingAConnectionLeavesTheFactoryUsable) {
  // All rounds use the fixture's factory, so damage left by one round's teardown would make the
  // next one fail to connect or to deliver.
  for (int i = 0; i < 3; ++i) {
    auto host = make_host();
    auto remote = make_remote();
    ASSERT_TRUE(host && remote);
    ASSERT_TRUE(host->create_data_channel());
    negotiate(*host, *remote);
    ASSERT_TRUE(host->send_data(PacketBuffer::allocate(100)));
    // Waits for the message, so that each connection is dropped after it has really carried data.
    EXPECT_EQ(remote->wait_for_messages(1, 5s).size(), 1u);
    // Dropped without close(), remote first in odd rounds.
    if (i % 2) remote.reset();
  }
}

}  // namespace
}  // namespace velarin::host

namespace velarin::host {
namespace {

// Linux lists one directory entry here for each thread of the process, whoever started it.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A plain TEST and not a PeerTest: the fixture's own factory would live through the whole test,
// and its threads would be part of the first count.
TEST(PeerFactoryLifetime, LastConnectionGoneLeavesNoThreadRunning) {
  // A sanitizer's runtime starts a helper thread of its own with the process's first thread.
  std::thread([] {}).join();
  const auto before = thread_count();
  {
    auto factory = PeerFactory::create({.allow_loopback = true});
    ASSERT_TRUE(factory) << factory.message();
    auto host = PeerConnection::with_ice_config(loopback_ice(), *factory);
    auto remote = AnsweringPeer::create(loopback_ice(), *factory);
    ASSERT_TRUE(host && remote);
    ASSERT_TRUE((*host)->create_data_channel());
    auto offer = (*host)->create_offer();
    ASSERT_TRUE(offer);
    auto answer = (*remote)->answer(*offer);
    ASSERT_TRUE(answer);
    ASSERT_TRUE((*host)->set_remote_answer(*answer));
    // Shows that the stack does run threads of its own; without this the final comparison could
    // pass without proving anything.
    EXPECT_GT(thread_count(), before);
    // The connections keep the factory: dropping our reference first changes nothing yet.
    factory = make_error("released");
    // Connecting and sending happen after the test's own reference is gone, so they work only if
    // the connections keep the factory alive.
    for (int i = 0; i < 500 && !(*remote)->wait_for_channel_open(10ms); ++i) {
      for (auto& c : (*host)->drain_ice_candidates())
        ASSERT_TRUE((*remote)->add_ice_candidate(to_candidate_init(c)));
      for (auto& json : (*remote)->drain_ice_candidates()) ASSERT_TRUE((*host)->add_ice_candidate(json));
    }
    ASSERT_TRUE((*remote)->wait_for_channel_open(1s));
    ASSERT_TRUE((*host)->send_data(PacketBuffer::allocate(10)));
    EXPECT_EQ((*remote)->wait_for_messages(1, 5s).size(), 1u);
  }
  // The connections were destroyed at the end of the block above, and the factory with the last of
  // them. A thread that is ending may still be listed for a moment, so the count gets up to 5 s to
  // fall.
  std::size_t after = thread_count();
  for (int i = 0; i < 500 && after > before; ++i) {
    std::this_thread::sleep_for(10ms);
    after = thread_count();
  }
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velarin::host
