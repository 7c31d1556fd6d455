#pragma once
// The collaborator's side of the relay payloads (velarin/shared/relay_payloads.h): its own candidates
// come from the WebRTC stack as candidate-init text with camelCase keys, which never leaves this process.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velarin/shared/input_event.h"
#include "velarin/shared/relay_payloads.h"
#include "velarin/shared/result.h"

namespace velarin::collaborator {

// {"sdp":<answer>,"type":"Answer"}, with "accepts" when it asks for anything
nlohmann::json answer_payload(std::string sdp, std::vector<std::string> accepts = {});

// Our own candidate, from the stack's candidate-init text, as
// {"candidate":…,"sdp_mid":…,"sdp_mline_index":…,"type":"IceCandidate"}; fails without candidate text.
Result<nlohmann::json> candidate_payload(std::string_view candidate_init_json);

// The event as the "input" payload carries it.
relay::Input input_payload(const InputEvent& event);

}  // namespace velarin::collaborator
