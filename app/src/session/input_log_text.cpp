/*
 * Makes reduced copies of input events, relay payloads and server messages for the log; the
 * originals are not modified. The message function passes input relays to the payload function,
 * which passes the event on, so the list of fields that may be logged stands in one place.
 */
#include "session/input_log_text.h"

namespace velarin::app::session {

namespace {

bool is_input_payload(const nlohmann::json& payload) {
  if (!payload.is_object()) return false;
  auto type = payload.find("type");
  // The string check has to come before get_ref, which throws when the value has another type.
  return type != payload.end() && type->is_string() && type->get_ref<const std::string&>() == "input";
}

}  // namespace

nlohmann::json loggable_input_event(const nlohmann::json& event) {
  if (!event.is_object()) return event;
  nlohmann::json kept = nlohmann::json::object();
  // A list of what to keep, so a field not named here stays out of the log:
  // {"type":"t","key":"k","x":5} becomes {"type":"t","x":5}.
  for (const char* key : {"type", "button", "x", "y"}) {
    auto found = event.find(key);
    if (found != event.end()) kept[key] = *found;
  }
  return kept;
}

nlohmann::json loggable_payload(const nlohmann::json& payload) {
  if (!is_input_payload(payload)) return payload;
  nlohmann::json kept = payload;
  auto event = kept.find("event");
  if (event != kept.end()) *event = loggable_input_event(*event);
  return kept;
}

ServerMessage loggable_message(const ServerMessage& message, bool& changed) {
  changed = false;
  // A resume token is as good as the host's place in the session.
  if (const auto* registered = std::get_if<server::Registered>(&message);
      registered && registered->resume_token) {
    changed = true;
    server::Registered kept = *registered;
    kept.resume_token = kHiddenToken;
    return kept;
  }
  if (const auto* resumed = std::get_if<server::Resumed>(&message)) {
    changed = true;
    server::Resumed kept = *resumed;
    kept.resume_token = kHiddenToken;
    return kept;
  }
  const auto* relay = std::get_if<server::Relay>(&message);
  if (!relay || !is_input_payload(relay->payload)) return message;
  changed = true;
  return server::Relay{relay->from, loggable_payload(relay->payload)};
}

}  // namespace velarin::app::session
