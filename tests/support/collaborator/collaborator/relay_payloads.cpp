#include "collaborator/relay_payloads.h"

#include "velarin/shared/json_reader.h"

namespace velarin::collaborator {

using nlohmann::json;

json answer_payload(std::string sdp) { return json{{"sdp", std::move(sdp)}, {"type", "Answer"}}; }

Result<json> candidate_payload(std::string_view candidate_init_json) {
  auto init = parse_json_strict(candidate_init_json);
  if (!init) return init.error();
  if (!init->is_object()) return make_error("candidate-init is not an object");
  auto c = init->find("candidate");
  if (c == init->end() || !c->is_string()) return make_error("candidate-init has no candidate text");
  json payload{{"candidate", *c}, {"sdp_mid", nullptr}, {"sdp_mline_index", nullptr}, {"type", "IceCandidate"}};
  if (auto mid = init->find("sdpMid"); mid != init->end() && mid->is_string()) payload["sdp_mid"] = *mid;
  if (auto idx = init->find("sdpMLineIndex"); idx != init->end() && idx->is_number_unsigned()) {
    payload["sdp_mline_index"] = *idx;
  }
  return payload;
}

Result<std::string> candidate_init_json(const json& payload) {
  if (!payload.is_object()) return make_error("IceCandidate payload is not an object");
  auto c = payload.find("candidate");
  if (c == payload.end() || !c->is_string()) return make_error("IceCandidate payload has no candidate text");
  json init{{"candidate", *c}, {"sdpMLineIndex", nullptr}, {"sdpMid", nullptr}};
  if (auto mid = payload.find("sdp_mid"); mid != payload.end() && mid->is_string()) init["sdpMid"] = *mid;
  if (auto idx = payload.find("sdp_mline_index");
      idx != payload.end() && idx->is_number_unsigned() && idx->get<std::uint64_t>() <= 65535) {
    init["sdpMLineIndex"] = *idx;
  }
  return init.dump();
}

json input_payload(const InputEvent& event) {
  return json{{"event", json::parse(to_json(event))}, {"type", "input"}};
}

HostPayload read_host_payload(const json& payload) {
  HostPayload out;
  if (!payload.is_object()) return out;
  auto type = payload.find("type");
  if (type == payload.end() || !type->is_string()) return out;
  out.type = type->get<std::string>();
  auto string_field = [&](const char* key) -> std::optional<std::string> {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (out.type == "Offer") {
    out.sdp = string_field("sdp");
    if (out.sdp) out.kind = HostPayload::Kind::offer;
  } else if (out.type == "IceCandidate") {
    out.kind = HostPayload::Kind::ice_candidate;
  } else if (out.type == "PermissionGranted" || out.type == "PermissionChanged") {
    out.permission = string_field("permission");
    if (out.permission) {
      out.kind = out.type == "PermissionGranted" ? HostPayload::Kind::permission_granted
                                                 : HostPayload::Kind::permission_changed;
    }
  } else if (out.type == "PermissionDenied") {
    out.kind = HostPayload::Kind::permission_denied;
  } else if (out.type == "DriverStatus") {
    if (auto d = payload.find("is_driver"); d != payload.end() && d->is_boolean()) {
      out.is_driver = d->get<bool>();
      out.kind = HostPayload::Kind::driver_status;
    }
  }
  return out;
}

}  // namespace velarin::collaborator
