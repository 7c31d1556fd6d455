#pragma once
// One WebRTC peer connection to one admitted collaborator. The host is the offering side: it
// creates the "frames" data channel (ordered, reliable, negotiated in band), makes the offer,
// applies the answer and the collaborator's candidates, and trickles its own candidates through
// drain_ice_candidates. Media leaves as binary messages on "frames"; nothing is read there. A second
// channel, "input", carries what the collaborator sends straight to the host (its input events and
// frame acknowledgements), past the signaling server.
//
// Threads: every method is safe from any thread except the stack's own (never call them from a
// callback of the stack). The operations that wait for the stack (with_ice_config,
// create_data_channel, create_offer, set_remote_answer, add_ice_candidate, close) block the
// calling thread for at most kPeerOperationTimeout each, so call them from a blocking pool, not
// from the runtime's network threads. send_data and send_batch are one short visit to the stack's
// thread each and never wait for buffer space; buffered_amount and is_data_channel_ready answer
// from what the stack last reported, without a visit. drain_ice_candidates never waits.

#include "network/packet_batch.h"
#include "network/packet_buffer.h"
#include "network/peer_event.h"
#include "network/peer_factory.h"
#include "velarin/shared/ice.h"
#include "velarin/shared/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velarin::host {

inline constexpr std::chrono::milliseconds kPeerOperationTimeout{10'000};

class PeerConnection {
 public:
  // Called on the stack's thread when a connection that had connected has failed (it must not block nor
  // call into this connection): the stack does not bring a failed connection's data back by itself.
  using FailedHandler = std::function<void()>;

  // Fails with "No ICE servers configured" for an empty list; logs "Configuring {} ICE server(s)".
  // Without a factory the process-wide default one is used.
  static Result<std::unique_ptr<PeerConnection>> with_ice_config(const IceConfig& config,
                                                                 std::shared_ptr<PeerFactory> factory = {},
                                                                 FailedHandler on_failed = {});

  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  // Closes the connection (if still open) and the event queue; later callbacks drop their events.
  ~PeerConnection();

  Status create_data_channel();
  // One message the collaborator sent on "input" (text unless `binary`). Called on the stack's thread:
  // it must not block and must not call into this connection.
  using InputHandler = std::function<void(std::string message, bool binary)>;
  // Creates "input" (same options as "frames"), before the offer so that the offer carries it.
  Status create_input_channel(InputHandler handler);
  // The offer's SDP text, already set as the local description; candidates trickle afterwards.
  Result<std::string> create_offer();
  // Succeeds only once the stack has applied the answer, so candidates added next find it.
  Status set_remote_answer(std::string_view sdp);
  // `candidate_init_json`: {"candidate": ..., "sdpMid": ..., "sdpMLineIndex": ..., "usernameFragment": ...}
  Status add_ice_candidate(std::string_view candidate_init_json);
  // One binary message on "frames" (zero length allowed). Fails with "Data channel not created"
  // before create_data_channel, and with the stack's refusal when the channel is not open or its
  // send buffer is full. The bytes are shared with the stack, not copied.
  Status send_data(const PacketBuffer& packet);
  // A frame's packets in one visit to the stack's thread, under send_packets' rule (packet_batch.h).
  // Fails like send_data before create_data_channel, and when the stack does not answer in time.
  Result<BatchResult> send_batch(PacketBatch packets, std::uint64_t max_buffered);
  std::vector<IceCandidateData> drain_ice_candidates();
  bool is_data_channel_ready() const;
  // Bytes queued on "frames" and not yet sent; 0 without a channel. For back-pressure.
  std::uint64_t buffered_amount() const;
  Status close();

  // Events the full event queue had to discard (see peer_event_queue.h).
  std::uint64_t dropped_events() const;

  struct Impl;

 private:
  explicit PeerConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velarin::host
