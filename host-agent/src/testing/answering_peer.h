#pragma once
// The collaborator's side of a peer connection, in the same stack: answers the host's offer,
// trickles its own candidates, receives the "frames" channel and sends on "input" when the host
// opened it. Test support for the streaming, audio and whole-system tests; the product never answers.
//
// Threads: methods are safe from any thread except the stack's own. The message handler runs on
// the stack's signaling thread: it must not block and must not destroy the AnsweringPeer.

#include "network/peer_factory.h"
#include "velarin/shared/ice.h"
#include "velarin/shared/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velarin::host {

// How the remote side created the channel this peer received.
struct ReceivedChannelInfo {
  std::string label;
  std::string protocol;
  bool ordered = false;
  bool negotiated = false;
  std::optional<int> max_retransmits;
  std::optional<int> max_packet_life_time_ms;
};

struct ReceivedMessage {
  std::vector<std::uint8_t> bytes;
  bool binary = true;
};

class AnsweringPeer {
 public:
  using MessageHandler = std::function<void(std::span<const std::uint8_t> message, bool binary)>;
  // Without a handler, received messages are kept (up to kMaxKeptMessages) for take_messages.
  static constexpr std::size_t kMaxKeptMessages = 100'000;

  static Result<std::unique_ptr<AnsweringPeer>> create(const IceConfig& config,
                                                       std::shared_ptr<PeerFactory> factory,
                                                       MessageHandler on_message = {});
  AnsweringPeer(const AnsweringPeer&) = delete;
  AnsweringPeer& operator=(const AnsweringPeer&) = delete;
  ~AnsweringPeer();

  // Applies the offer and returns the answer's SDP text (set as the local description).
  Result<std::string> answer(std::string_view offer_sdp);
  Status add_ice_candidate(std::string_view candidate_init_json);
  // Own candidates gathered so far, as candidate-init JSON texts; never waits.
  std::vector<std::string> drain_ice_candidates();

  bool wait_for_channel_open(std::chrono::milliseconds timeout);
  bool wait_for_channel_closed(std::chrono::milliseconds timeout);
  std::optional<ReceivedChannelInfo> channel_info() const;

  // Whether the host's "input" channel is open here.
  bool input_channel_open() const;
  // One text message on "input"; fails with "No input channel" when the host did not open one (yet).
  Status send_input(std::string text);

  // Waits until at least `count` messages were kept (or timeout) and takes all kept messages.
  std::vector<ReceivedMessage> wait_for_messages(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<ReceivedMessage> take_messages();
  std::uint64_t messages_received() const;

  Status close();

  struct Impl;

 private:
  explicit AnsweringPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velarin::host
