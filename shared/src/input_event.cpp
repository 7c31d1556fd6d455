/*
 * Converts mouse, scroll and keyboard events between the InputEvent variant, JSON and debug text.
 * Incoming text goes through the strict parser, then read_tagged picks the alternative from the
 * type names and the matching read_fields overload fills it. Going out, to_json looks up the type
 * name by variant index and std::visit picks the write_fields overload; debug does the same with
 * debug_of. A new kind of event therefore needs a type name and one overload in each of the three
 * families.
 */
#include "velarin/shared/input_event.h"

#include <utility>

#include "codec.h"
#include "tagged.h"
#include "velarin/shared/debug_text.h"

namespace velarin {

// Declared ahead because the field calls in read_fields and write_fields need these overloads
// before their definitions appear further down.
Status read_value(const nlohmann::json& value, MouseButton& out, std::string_view path);
Status read_value(const nlohmann::json& value, Modifiers& out, std::string_view path);
void write_value(std::string& out, MouseButton v);
void write_value(std::string& out, const Modifiers& v);

namespace {

// Serves both directions: read_enum gets it for parsing, and to_string indexes it by the enum's
// numeric value. The rows must therefore stay in enumerator order.
constexpr std::pair<std::string_view, MouseButton> kButtons[] = {
    {"left", MouseButton::Left},
    {"right", MouseButton::Right},
    {"middle", MouseButton::Middle},
};

// Ordered like the alternatives of InputEvent, since to_json indexes it with event.index(). Moving
// an alternative without moving its name would label events with the wrong type.
constexpr std::string_view kEventTypes[] = {"mouse_move", "mouse_down", "mouse_up",
                                            "scroll",     "key_down",   "key_up"};

// The reader overloads differ only in the event type, which lets the generic lambda in
// parse_input_event call the right one for whichever alternative was chosen.
Status read_fields(ObjectReader& r, MouseMove& e) {
  return r.field("x", e.x).field("y", e.y).status();
}
Status read_fields(ObjectReader& r, MouseDown& e) {
  return r.field("x", e.x).field("y", e.y).field("button", e.button).status();
}
Status read_fields(ObjectReader& r, MouseUp& e) {
  return r.field("x", e.x).field("y", e.y).field("button", e.button).status();
}
Status read_fields(ObjectReader& r, Scroll& e) {
  return r.field("dx", e.dx).field("dy", e.dy).field("x", e.x).field("y", e.y).status();
}
Status read_fields(ObjectReader& r, KeyDown& e) {
  return r.field("key_code", e.key_code).field("modifiers", e.modifiers).status();
}
Status read_fields(ObjectReader& r, KeyUp& e) {
  return r.field("key_code", e.key_code).field("modifiers", e.modifiers).status();
}

using debug_text::number;
using debug_text::Struct;

std::string debug_of(const MouseMove& e) {
  return Struct("MouseMove").field("x", number(e.x)).field("y", number(e.y)).finish();
}
std::string debug_of(const MouseDown& e) {
  return Struct("MouseDown")
      .field("x", number(e.x))
      .field("y", number(e.y))
      .field("button", debug(e.button))
      .finish();
}
std::string debug_of(const MouseUp& e) {
  return Struct("MouseUp")
      .field("x", number(e.x))
      .field("y", number(e.y))
      .field("button", debug(e.button))
      .finish();
}
std::string debug_of(const Scroll& e) {
  return Struct("Scroll")
      .field("dx", number(e.dx))
      .field("dy", number(e.dy))
      .field("x", number(e.x))
      .field("y", number(e.y))
      .finish();
}
std::string debug_of(const KeyDown& e) {
  return Struct("KeyDown")
      .field("key_code", std::to_string(e.key_code))
      .field("modifiers", debug(e.modifiers))
      .finish();
}
std::string debug_of(const KeyUp& e) {
  return Struct("KeyUp")
      .field("key_code", std::to_string(e.key_code))
      .field("modifiers", debug(e.modifiers))
      .finish();
}

// Keys must be spelled as in the matching read_fields, or an event written here could not be read
// back. The order of the calls is the order in the output.
void write_fields(wire::ObjectWriter& w, const MouseMove& e) {
  w.field("x", e.x).field("y", e.y);
}
void write_fields(wire::ObjectWriter& w, const MouseDown& e) {
  w.field("x", e.x).field("y", e.y).field("button", e.button);
}
void write_fields(wire::ObjectWriter& w, const MouseUp& e) {
  w.field("x", e.x).field("y", e.y).field("button", e.button);
}
void write_fields(wire::ObjectWriter& w, const Scroll& e) {
  w.field("dx", e.dx).field("dy", e.dy).field("x", e.x).field("y", e.y);
}
void write_fields(wire::ObjectWriter& w, const KeyDown& e) {
  w.field("key_code", e.key_code).field("modifiers", e.modifiers);
}
void write_fields(wire::ObjectWriter& w, const KeyUp& e) {
  w.field("key_code", e.key_code).field("modifiers", e.modifiers);
}

}  // namespace

std::string_view to_string(MouseButton button) {
  return kButtons[static_cast<int>(button)].first;
}
std::string_view debug(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return "Left";
    case MouseButton::Right:
      return "Right";
    case MouseButton::Middle:
      return "Middle";
  }
  // Reached only by a value outside the three enumerators, which then prints as Left.
  return "Left";
}

Status read_value(const nlohmann::json& value, MouseButton& out, std::string_view path) {
  return read_enum(value, out, path, "mouse button", kButtons);
}

Status read_value(const nlohmann::json& value, Modifiers& out, std::string_view path) {
  auto r = ObjectReader::open(value, std::string(path));
  if (!r) return r.error();
  return r->field("shift", out.shift)
      .field("control", out.control)
      .field("alt", out.alt)
      .field("command", out.command)
      .status();
}

void write_value(std::string& out, MouseButton v) {
  wire::write_string(out, to_string(v));
}
// The writer is a temporary: its constructor adds the opening brace, and its destructor adds the
// closing one at the end of the whole statement, after the last field.
void write_value(std::string& out, const Modifiers& v) {
  wire::ObjectWriter(out)
      .field("shift", v.shift)
      .field("control", v.control)
      .field("alt", v.alt)
      .field("command", v.command);
}

Result<InputEvent> parse_input_event(const nlohmann::json& value) {
  return read_tagged<InputEvent>(value, kEventTypes,
                                 [](ObjectReader& r, auto& e) { return read_fields(r, e); });
}

// Fetches window_id separately because none of the read_fields overloads takes it. The outer
// Result tells whether reading worked, the inner optional whether a window was named.
Result<std::optional<std::uint64_t>> read_input_window(const nlohmann::json& value) {
  auto r = ObjectReader::open(value);
  if (!r) return r.error();
  std::optional<std::uint64_t> window;
  if (auto read = r->field("window_id", window).status(); !read) return read.error();
  return window;
}

Result<InputEvent> parse_input_event(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return doc.error();
  return parse_input_event(*doc);
}

std::string debug(const Modifiers& m) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return Struct("Modifiers")
      .field("shift", flag(m.shift))
      .field("control", flag(m.control))
      .field("alt", flag(m.alt))
      .field("command", flag(m.command))
      .finish();
}

std::string debug(const InputEvent& event) {
  // The overload is settled at compile time for each alternative, so one without a debug_of does
  // not build.
  return std::visit([](const auto& e) { return debug_of(e); }, event);
}

std::string to_json(const InputEvent& event) {
  std::string out;
  {
    // The inner scope ends the writer's life before out is returned, otherwise the closing brace
    // would come too late. A KeyDown at index 4 with key_code 7 starts as
    // {"type":"key_down","key_code":7,"modifiers":{ and is closed by the two writers' destructors.
    wire::ObjectWriter w(out);
    w.field("type", std::string(kEventTypes[event.index()]));
    std::visit([&](const auto& e) { write_fields(w, e); }, event);
  }
  return out;
}

}  // namespace velarin
