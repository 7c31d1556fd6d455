#pragma once
// Remote input events a collaborator sends inside an "input" relay payload. The host only reads them.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "velarin/shared/result.h"

namespace velarin {

enum class MouseButton { Left, Right, Middle };

std::string_view to_string(MouseButton button);  // "left", "right", "middle"
std::string_view debug(MouseButton button);      // "Left", "Right", "Middle"

struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool command = false;
  bool operator==(const Modifiers&) const = default;
};

// x, y are points relative to the top-left corner of the input origin window.
struct MouseMove {
  double x = 0;
  double y = 0;
  bool operator==(const MouseMove&) const = default;
};
struct MouseDown {
  double x = 0;
  double y = 0;
  MouseButton button = MouseButton::Left;
  bool operator==(const MouseDown&) const = default;
};
struct MouseUp {
  double x = 0;
  double y = 0;
  MouseButton button = MouseButton::Left;
  bool operator==(const MouseUp&) const = default;
};
struct Scroll {
  double dx = 0;
  double dy = 0;
  double x = 0;
  double y = 0;
  bool operator==(const Scroll&) const = default;
};
// key_code is a virtual key number of the collaborator's keyboard layout table (0 = the A position).
struct KeyDown {
  std::uint16_t key_code = 0;
  Modifiers modifiers;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  std::uint16_t key_code = 0;
  Modifiers modifiers;
  bool operator==(const KeyUp&) const = default;
};

using InputEvent = std::variant<MouseMove, MouseDown, MouseUp, Scroll, KeyDown, KeyUp>;

// Strict reading. The value overload trusts that `value` came from a reader that already rejected
// repeated keys (parse_json_strict, or a strictly read relay payload).
Result<InputEvent> parse_input_event(const nlohmann::json& value);
Result<InputEvent> parse_input_event(std::string_view text);

// The shared window a pointer event is aimed at: the event object's optional "window_id" key, an
// unsigned 64-bit integer. Absent or null: the first shared window. A value of another kind fails.
Result<std::optional<std::uint64_t>> read_input_window(const nlohmann::json& value);

// MouseDown { x: 1.0, y: 2.0, button: Left }
std::string debug(const InputEvent& event);
std::string debug(const Modifiers& modifiers);

// Compact JSON in the wire form (type first, fields in declaration order). The product never sends
// input events; this serves tools and tests that speak for a collaborator.
std::string to_json(const InputEvent& event);

inline std::ostream& operator<<(std::ostream& os, const InputEvent& e) {
  return os << debug(e);
}

}  // namespace velarin
