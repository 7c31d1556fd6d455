#pragma once
// What a peer connection reports about itself, and the local candidate record the host session
// trickles to the collaborator.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velarin::host {

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceConnectionState {
  Unspecified,
  New,
  Checking,
  Connected,
  Completed,
  Disconnected,
  Failed,
  Closed
};

// "Connected", "Checking", ...: the names the log lines print.
std::string_view state_name(PeerConnectionState state);
std::string_view state_name(IceConnectionState state);

namespace peer_event {
struct IceCandidate {
  std::string json;  // one local candidate as candidate-init JSON
};
struct ConnectionStateChanged {
  PeerConnectionState state;
};
struct IceConnectionStateChanged {
  IceConnectionState state;
};
struct DataChannelOpen {};
struct Closed {};  // follows ConnectionStateChanged to Failed or Closed
}  // namespace peer_event

using PeerEvent =
    std::variant<peer_event::IceCandidate, peer_event::ConnectionStateChanged,
                 peer_event::IceConnectionStateChanged, peer_event::DataChannelOpen, peer_event::Closed>;

struct IceCandidateData {
  std::string candidate;                         // "" when "candidate" is missing or not a string
  std::optional<std::string> sdp_mid;            // "sdpMid" when it is a string
  std::optional<std::uint16_t> sdp_mline_index;  // "sdpMLineIndex" when a non-negative integer, mod 65536
  bool operator==(const IceCandidateData&) const = default;
};

// Reads one candidate-init JSON text; nullopt when the text is not JSON at all.
std::optional<IceCandidateData> parse_candidate_init(std::string_view json);

}  // namespace velarin::host
