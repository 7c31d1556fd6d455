/*
 * Builds the JSON payloads a collaborator sends to the host: an answer, an ICE candidate or an
 * input event. Each is wrapped in the typed relay structures, so the wire format is decided by
 * their to_json.
 */
#include "collaborator/relay_payloads.h"

#include "velarin/shared/json_reader.h"

namespace velarin::collaborator {

using nlohmann::json;

json answer_payload(std::string sdp) {
  return relay::to_json(relay::FromCollaborator{relay::Answer{std::move(sdp), {}}});
}

// A missing or null sdpMid, or an index that is not an unsigned integer, is left unset rather than
// refused; the candidate text is required.
Result<json> candidate_payload(std::string_view candidate_init_json) {
  auto init = parse_json_strict(candidate_init_json);
  if (!init) return init.error();
  if (!init->is_object()) return make_error("candidate-init is not an object");
  auto c = init->find("candidate");
  if (c == init->end() || !c->is_string()) return make_error("candidate-init has no candidate text");
  relay::IceCandidate candidate{c->get<std::string>(), std::nullopt, std::nullopt};
  if (auto mid = init->find("sdpMid"); mid != init->end() && mid->is_string())
    candidate.sdp_mid = mid->get<std::string>();
  if (auto idx = init->find("sdpMLineIndex"); idx != init->end() && idx->is_number_unsigned())
    candidate.sdp_mline_index = static_cast<std::uint16_t>(idx->get<std::uint64_t>());
  return relay::to_json(relay::FromCollaborator{std::move(candidate)});
}

relay::Input input_payload(const InputEvent& event) {
  return relay::Input{json::parse(to_json(event))};
}

}  // namespace velarin::collaborator
