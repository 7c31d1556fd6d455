#pragma once
// What the log may tell of a collaborator's input. A collaborator may type a password into the shared
// application, so the log keeps an event's kind, button and coordinates, never which key was pressed.
// Nor a resume token, which stands in for the host's place in its session.

#include <nlohmann/json.hpp>

#include "velarin/shared/messages.h"

namespace velarin::app::session {

// An input event's value with only "type", "button", "x" and "y" kept (other values as they are).
nlohmann::json loggable_input_event(const nlohmann::json& event);
// A relay payload as the log may show it: an "input" payload carries its event reduced as above.
nlohmann::json loggable_payload(const nlohmann::json& payload);
inline constexpr const char* kHiddenToken = "(hidden)";
// The server message as the log may show it (a resume token replaced by kHiddenToken); true in `changed` when
// something was left out.
ServerMessage loggable_message(const ServerMessage& message, bool& changed);

}  // namespace velarin::app::session
