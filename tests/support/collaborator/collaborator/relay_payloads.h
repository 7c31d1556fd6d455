#pragma once
// The relay payloads as the collaborators' side writes and reads them. Payloads travel with snake_case
// candidate keys; the WebRTC stack's candidate-init text uses camelCase and never leaves this process.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velarin/shared/input_event.h"
#include "velarin/shared/result.h"

namespace velarin::collaborator {

// {"sdp":<answer>,"type":"Answer"}
nlohmann::json answer_payload(std::string sdp);

// Our own candidate, from the stack's candidate-init text, as
// {"candidate":…,"sdp_mid":…,"sdp_mline_index":…,"type":"IceCandidate"}.
Result<nlohmann::json> candidate_payload(std::string_view candidate_init_json);

// The host's "IceCandidate" payload as candidate-init text for the stack. A mid that is not a string
// and an index that is not an integer in 0..65535 read as absent; a missing "candidate" fails.
Result<std::string> candidate_init_json(const nlohmann::json& payload);

// {"event":{…},"type":"input"}
nlohmann::json input_payload(const InputEvent& event);

// What a payload from the host tells us, dispatched on its exact "type".
struct HostPayload {
  enum class Kind {
    offer,
    ice_candidate,
    permission_granted,
    permission_changed,
    permission_denied,
    driver_status,
    unknown,  // not an object, no string "type", or a type we do not know
  };
  Kind kind = Kind::unknown;
  std::string type;                      // as received, when it was a string
  std::optional<std::string> sdp;        // offer
  std::optional<std::string> permission; // granted or changed
  std::optional<bool> is_driver;         // driver status
};

HostPayload read_host_payload(const nlohmann::json& payload);

}  // namespace velarin::collaborator
