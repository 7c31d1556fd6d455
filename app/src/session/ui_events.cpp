/*
 * Builds the JSON texts that go with the session's UI events. The objects are ordered, so keys
 * appear in the order they are assigned, and dump() writes them compactly on one line.
 */
#include "session/ui_events.h"

#include <nlohmann/json.hpp>

namespace velarin::app::session {

std::string display_name(const ClientId& client) {
  return "Remote " + client.to_string().substr(0, 8);
}

std::string client_connected_payload(const ClientId& client) {
  nlohmann::ordered_json payload;
  payload["id"] = client.to_string();
  payload["name"] = display_name(client);
  return payload.dump();
}

std::string client_disconnected_payload(const ClientId& client) {
  nlohmann::ordered_json payload;
  payload["client_id"] = client.to_string();
  return payload.dump();
}

// dump() throws on text that is not valid UTF-8, so the reason must be UTF-8.
std::string session_ended_payload(std::string_view reason) {
  nlohmann::ordered_json payload;
  payload["reason"] = reason;
  return payload.dump();
}

std::string server_reconnecting_payload(std::uint64_t seconds_left) {
  nlohmann::ordered_json payload;
  payload["seconds_left"] = seconds_left;
  return payload.dump();
}

}  // namespace velarin::app::session
