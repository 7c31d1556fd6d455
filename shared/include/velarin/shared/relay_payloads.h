#pragma once
// The payloads host and collaborator relay to each other through the signaling server. The server
// passes them on untouched; only the two ends read them.
//
// Written compact with keys in byte order. Read as both ends always have: the exact "type" spelling
// decides, a field of the wrong JSON kind reads as absent, and a payload without what it needs (an
// offer without text "sdp", a level that is not one of the four) is not read.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velarin/shared/ids.h"
#include "velarin/shared/messages.h"
#include "velarin/shared/records.h"

namespace velarin::relay {

struct Offer {  // {"sdp":…,"type":"Offer"}
  std::string sdp;
  bool operator==(const Offer&) const = default;
};
// {"accepts":[…],"sdp":…,"type":"Answer"}: "accepts" (written only when not empty) names what the
// collaborator takes beyond the stream every collaborator gets; read as the texts of an array, and as
// empty in any other form.
struct Answer {
  std::string sdp;
  std::vector<std::string> accepts;
  bool operator==(const Answer&) const = default;
};
// {"candidate":…,"sdp_mid":…,"sdp_mline_index":…,"type":"IceCandidate"}, absent values as null. An
// index is a whole non-negative number, kept modulo 65536 as the WebRTC stack keeps its own.
struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  bool operator==(const IceCandidate&) const = default;
};
// {"event":{…},"type":"input"}. The event stays a JSON value: the host reads it where it takes input
// in, so a malformed event is told apart from a malformed payload.
struct Input {
  nlohmann::json event;
  bool operator==(const Input&) const = default;
};
struct PermissionGranted {  // {"permission":"observe","type":"PermissionGranted"}
  PermissionLevel permission = PermissionLevel::Observe;
  bool operator==(const PermissionGranted&) const = default;
};
struct PermissionChanged {  // {"permission":"interact","type":"PermissionChanged"}
  PermissionLevel permission = PermissionLevel::Observe;
  bool operator==(const PermissionChanged&) const = default;
};
struct PermissionDenied {  // {"type":"PermissionDenied"}
  bool operator==(const PermissionDenied&) const = default;
};
struct DriverStatus {  // {"is_driver":true,"type":"DriverStatus"}
  bool is_driver = false;
  bool operator==(const DriverStatus&) const = default;
};

// {"type":"OfferRequest"}: a collaborator whose peer connection died asks for a fresh offer; a host
// that has admitted it answers at the level it had, without asking its user again.
struct OfferRequest {
  bool operator==(const OfferRequest&) const = default;
};

using FromHost =
    std::variant<Offer, IceCandidate, PermissionGranted, PermissionChanged, PermissionDenied, DriverStatus>;
using FromCollaborator = std::variant<Answer, IceCandidate, Input, OfferRequest>;

nlohmann::json to_json(const FromHost& payload);
nlohmann::json to_json(const FromCollaborator& payload);

// The relay message that carries `payload` to `to`.
client::Relay relay_to(const ClientId& to, const FromHost& payload);
client::Relay relay_to(const ClientId& to, const FromCollaborator& payload);

// What reading one payload found.
template <class Payload>
struct Read {
  std::optional<Payload> payload;   // empty: not read
  std::optional<std::string> type;  // the "type" as received, when it was a text
  bool known_type = false;          // whether `type` is one this direction carries
};

Read<FromHost> read_from_host(const nlohmann::json& payload);
Read<FromCollaborator> read_from_collaborator(const nlohmann::json& payload);

// The WebRTC stack's candidate-init text: {"candidate":…,"sdpMLineIndex":…,"sdpMid":…}.
std::string candidate_init_json(const IceCandidate& candidate);

}  // namespace velarin::relay
