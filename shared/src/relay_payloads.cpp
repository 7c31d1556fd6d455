/*
 * Converts relay payloads between typed variants and JSON objects tagged by a "type" member.
 * Writing visits the variant, which selects the write overload for the alternative it holds, and
 * relay_to pairs the result with the target client. Reading reports no error text: it returns the
 * type found, whether this direction knows it, and a payload if the needed members were usable.
 * Each direction has its own set of types, so an "Offer" from a collaborator counts as unknown.
 */
#include "velarin/shared/relay_payloads.h"

#include <string_view>
#include <type_traits>

namespace velarin::relay {

using nlohmann::json;

namespace {

// An absent value becomes null, so its key stays in the object.
json optional_value(const auto& value) {
  return value ? json(*value) : json(nullptr);
}

// The library turns such a list into an object because each element is a pair that starts with a
// string.
json write(const Offer& p) {
  return {{"sdp", p.sdp}, {"type", "Offer"}};
}
json write(const Answer& p) {
  json out = {{"sdp", p.sdp}, {"type", "Answer"}};
  // Leaving out an empty list loses nothing, since text_list returns an empty list for a missing
  // key.
  if (!p.accepts.empty()) out["accepts"] = p.accepts;
  return out;
}
json write(const IceCandidate& p) {
  return {{"candidate", p.candidate},
          {"sdp_mid", optional_value(p.sdp_mid)},
          {"sdp_mline_index", optional_value(p.sdp_mline_index)},
          {"type", "IceCandidate"}};
}
// This tag is lower case, unlike the others here, and read_from_collaborator compares it exactly.
json write(const Input& p) {
  return {{"event", p.event}, {"type", "input"}};
}
json write(const OfferRequest&) {
  return {{"type", "OfferRequest"}};
}
json write(const PermissionGranted& p) {
  return {{"permission", to_string(p.permission)}, {"type", "PermissionGranted"}};
}
json write(const PermissionChanged& p) {
  return {{"permission", to_string(p.permission)}, {"type", "PermissionChanged"}};
}
json write(const PermissionDenied&) {
  return {{"type", "PermissionDenied"}};
}
json write(const DriverStatus& p) {
  return {{"is_driver", p.is_driver}, {"type", "DriverStatus"}};
}

// The pointer leads into `object` and is valid only while that value lives and stays unchanged.
const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Missing, null and non-string members all come back as nullopt, so callers cannot tell them
// apart.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Drops items that are not strings instead of refusing the list: ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> text_list(const json& object, std::string_view key) {
  std::vector<std::string> out;
  const json* value = member(object, key);
  if (!value || !value->is_array()) return out;
  for (const json& item : *value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Only the candidate text is required. An sdp_mid that is absent or not a string leaves that
// member empty without losing the candidate.
std::optional<IceCandidate> read_candidate(const json& object) {
  auto candidate = text_member(object, "candidate");
  if (!candidate) return std::nullopt;
  IceCandidate out{std::move(*candidate), text_member(object, "sdp_mid"), std::nullopt};
  if (const json* index = member(object, "sdp_mline_index"); index && index->is_number_unsigned())
    out.sdp_mline_index = static_cast<std::uint16_t>(index->get<std::uint64_t>());
  return out;
}

// A missing level and an unknown spelling both give nullopt, which leaves the message without a
// payload.
std::optional<PermissionLevel> level_member(const json& object) {
  auto text = text_member(object, "permission");
  if (!text) return std::nullopt;
  auto level = parse_permission_level(*text);
  if (!level) return std::nullopt;
  return *level;
}

// The object check comes first so that arrays and plain values count as having no type.
std::optional<std::string> type_of(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  return text_member(payload, "type");
}

}  // namespace

json to_json(const FromHost& payload) {
  return std::visit([](const auto& p) { return write(p); }, payload);
}
json to_json(const FromCollaborator& payload) {
  return std::visit([](const auto& p) { return write(p); }, payload);
}

// The JSON is built here, so the relay message carries the finished payload and not the variant.
client::Relay relay_to(const ClientId& to, const FromHost& payload) {
  return client::Relay{to, to_json(payload)};
}
client::Relay relay_to(const ClientId& to, const FromCollaborator& payload) {
  return client::Relay{to, to_json(payload)};
}

Read<FromHost> read_from_host(const json& payload) {
  Read<FromHost> out;
  out.type = type_of(payload);
  if (!out.type) return out;
  // Refers into out.type, so that member must not be reassigned while the branches below compare
  // against it.
  const std::string& type = *out.type;
  // Set first and cleared only by the final else. {"type":"Offer"} without "sdp" therefore ends as
  // a known type with no payload set, which differs from an unknown type.
  out.known_type = true;
  if (type == "Offer") {
    if (auto sdp = text_member(payload, "sdp")) out.payload = Offer{std::move(*sdp)};
  } else if (type == "IceCandidate") {
    if (auto candidate = read_candidate(payload)) out.payload = std::move(*candidate);
  } else if (type == "PermissionGranted") {
    if (auto level = level_member(payload)) out.payload = PermissionGranted{*level};
  } else if (type == "PermissionChanged") {
    if (auto level = level_member(payload)) out.payload = PermissionChanged{*level};
  } else if (type == "PermissionDenied") {
    out.payload = PermissionDenied{};
  } else if (type == "DriverStatus") {
    // Only a JSON boolean counts; 1 or "true" leaves the payload unset.
    if (const json* d = member(payload, "is_driver"); d && d->is_boolean())
      out.payload = DriverStatus{d->get<bool>()};
  } else {
    out.known_type = false;
  }
  return out;
}

Read<FromCollaborator> read_from_collaborator(const json& payload) {
  Read<FromCollaborator> out;
  out.type = type_of(payload);
  if (!out.type) return out;
  const std::string& type = *out.type;
  out.known_type = true;
  if (type == "Answer") {
    if (auto sdp = text_member(payload, "sdp"))
      out.payload = Answer{std::move(*sdp), text_list(payload, "accepts")};
  } else if (type == "IceCandidate") {
    if (auto candidate = read_candidate(payload)) out.payload = std::move(*candidate);
  } else if (type == "input") {
    // The event is passed on as raw JSON. Being present is enough here, even as null; its content
    // is not examined.
    if (const json* event = member(payload, "event")) out.payload = Input{*event};
  } else if (type == "OfferRequest") {
    out.payload = OfferRequest{};
  } else {
    out.known_type = false;
  }
  return out;
}

// Uses the camelCase keys of WebRTC's RTCIceCandidateInit, unlike the snake_case relay form, and
// adds no "type".
std::string candidate_init_json(const IceCandidate& candidate) {
  const json init = {{"candidate", candidate.candidate},
                     {"sdpMLineIndex", optional_value(candidate.sdp_mline_index)},
                     {"sdpMid", optional_value(candidate.sdp_mid)}};
  return init.dump();
}

}  // namespace velarin::relay
