#pragma once
// Private to the network module: the thin translation to the WebRTC stack under PeerConnection and
// AnsweringPeer. No rule of ours lives here; the stack's headers stay in the .cpp files.
//
// Callbacks run on the factory's signaling thread and must not block. Every method waits for the
// stack at most `kPeerOperationTimeout` and must not be called on the signaling thread.

#include "network/packet_batch.h"
#include "network/packet_buffer.h"
#include "network/peer_event.h"
#include "network/peer_factory.h"
#include "velarin/shared/ice.h"
#include "velarin/shared/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velarin::host::stack {

struct ChannelCallbacks {
  std::function<void()> on_open;
  std::function<void()> on_closed;
  std::function<void(const std::string& error)> on_error;  // the channel closed with an error
  std::function<void(std::span<const std::uint8_t> message, bool binary)> on_message;
};

struct ChannelInfo {
  std::string label;
  std::string protocol;
  bool ordered = false;
  bool negotiated = false;
  std::optional<int> max_retransmits;
  std::optional<int> max_packet_life_time_ms;
};

class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Never waits for buffer space; refuses when not open or when the send buffer is full.
  Status send(const PacketBuffer& packet);
  // One text message (UTF-8), under the same rules.
  Status send_text(std::string text);
  // The whole batch in one visit to the stack's thread (see packet_batch.h); fails only when the
  // stack did not answer in time.
  Result<BatchResult> send_batch(PacketBatch packets, std::uint64_t max_buffered);
  // Both answered from what the stack last reported, without a visit to its thread.
  bool is_open() const;
  std::uint64_t buffered_amount() const;
  ChannelInfo info() const;

  struct Impl;
  explicit Channel(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A remote candidate after its JSON was read.
struct RemoteCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
};

struct ConnectionCallbacks {
  std::function<void(std::string candidate_init_json)> on_candidate;
  std::function<void(PeerConnectionState)> on_connection_state;
  std::function<void(IceConnectionState)> on_ice_connection_state;
  // A channel the remote side opened; returns the callbacks to register on it.
  std::function<ChannelCallbacks(std::shared_ptr<Channel>)> on_remote_channel;
};

class Connection {
 public:
  // The servers are passed to the stack as they are (absent user name and credential as "").
  static Result<std::unique_ptr<Connection>> create(std::shared_ptr<PeerFactory> factory,
                                                    const IceConfig& config, ConnectionCallbacks callbacks);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Default options: ordered, reliable, in band, stack-chosen id, no sub-protocol.
  Result<std::shared_ptr<Channel>> create_channel(const std::string& label, ChannelCallbacks callbacks);
  Result<std::string> create_offer();
  Result<std::string> answer_offer(std::string_view offer_sdp);
  Status set_remote_answer(std::string_view answer_sdp);
  Status add_candidate(const RemoteCandidate& candidate);
  Status close();

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velarin::host::stack
