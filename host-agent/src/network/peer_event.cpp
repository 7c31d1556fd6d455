/*
 * Turns connection states into fixed names and candidate-init JSON back into an IceCandidateData
 * record. The parser is lenient: drain_candidates feeds it text the stack's own side produced, so
 * a bad field is left unset instead of failing the whole candidate.
 */
#include "network/peer_event.h"

#include <nlohmann/json.hpp>

namespace velarin::host {

std::string_view state_name(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::Unspecified:
      return "Unspecified";
    case PeerConnectionState::New:
      return "New";
    case PeerConnectionState::Connecting:
      return "Connecting";
    case PeerConnectionState::Connected:
      return "Connected";
    case PeerConnectionState::Disconnected:
      return "Disconnected";
    case PeerConnectionState::Failed:
      return "Failed";
    case PeerConnectionState::Closed:
      return "Closed";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new state is not handled.
  return "Unspecified";
}

std::string_view state_name(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::Unspecified:
      return "Unspecified";
    case IceConnectionState::New:
      return "New";
    case IceConnectionState::Checking:
      return "Checking";
    case IceConnectionState::Connected:
      return "Connected";
    case IceConnectionState::Completed:
      return "Completed";
    case IceConnectionState::Disconnected:
      return "Disconnected";
    case IceConnectionState::Failed:
      return "Failed";
    case IceConnectionState::Closed:
      return "Closed";
  }
  return "Unspecified";
}

std::optional<IceCandidateData> parse_candidate_init(std::string_view json) {
  // With exceptions off, bad text yields a discarded value, which is tested next.
  const auto value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;

  IceCandidateData data;
  // Valid JSON that is no object, such as 42 or [], gives an empty record, not nullopt.
  if (!value.is_object()) return data;
  if (auto it = value.find("candidate"); it != value.end() && it->is_string())
    data.candidate = it->get<std::string>();
  if (auto it = value.find("sdpMid"); it != value.end() && it->is_string())
    data.sdp_mid = it->get<std::string>();
  // Non-negative integers only; floats (1.5, and 1.0 alike) and negatives are no index.
  if (auto it = value.find("sdpMLineIndex"); it != value.end() && it->is_number_unsigned()) {
    // The mask keeps the low 16 bits: 65537 becomes 1.
    data.sdp_mline_index = static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
  }
  return data;
}

}  // namespace velarin::host
