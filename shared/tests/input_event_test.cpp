/*
 * Tests reading input events from JSON text and JSON values, reading the target window id, and
 * writing events back. Table cases compare either the debug text of the event or the exact error
 * message, so a change to either wording shows up here. The window id has its own reader, and its
 * test also parses each event to show that the two are independent.
 */
#include "velarin/shared/input_event.h"

#include <gtest/gtest.h>

namespace velarin {
namespace {

constexpr const char* kNoModifiers = R"({"shift":false,"control":false,"alt":false,"command":false})";

// Only the type is quoted; key code and modifiers are pasted in as raw JSON, so a case can pass
// -1, 0.5 or an incomplete object. key_event("key_up", "12") gives
// {"type":"key_up","key_code":12,"modifiers":{...}}.
std::string key_event(const char* type, const char* key_code, const char* modifiers = kNoModifiers) {
  return std::string(R"({"type":")") + type + R"(","key_code":)" + key_code + R"(,"modifiers":)" + modifiers +
         "}";
}

TEST(InputEventReading, Cases) {
  struct Case {
    const char* name;
    std::string json;
    const char* expect;  // Debug text when it reads, else the error
    bool reads;
  };
  // Errors inside a nested object carry its path, as in "modifiers.shift", while a repeated key is
  // reported by name alone. Extra keys are ignored. A key code of 70000 must be refused, not
  // wrapped to 70000 - 65536 = 4464.
  const Case cases[] = {
      {"integer coordinates read as floats", R"({"type":"mouse_move","x":10,"y":20})",
       "MouseMove { x: 10.0, y: 20.0 }", true},
      {"keys in any order", R"({"y":2.5,"type":"mouse_move","x":-1})", "MouseMove { x: -1.0, y: 2.5 }", true},
      {"button spelling exact", R"({"type":"mouse_down","x":1,"y":2,"button":"Left"})",
       "button: unknown mouse button \"Left\", expected one of: left, right, middle", false},
      {"lowercase button", R"({"type":"mouse_down","x":1,"y":2,"button":"left"})",
       "MouseDown { x: 1.0, y: 2.0, button: Left }", true},
      {"mouse up middle", R"({"type":"mouse_up","x":0.25,"y":1e3,"button":"middle","extra":true})",
       "MouseUp { x: 0.25, y: 1000.0, button: Middle }", true},
      {"scroll with only dx", R"({"type":"scroll","dx":5,"dy":0,"x":3,"y":4})",
       "Scroll { dx: 5.0, dy: 0.0, x: 3.0, y: 4.0 }", true},
      {"scroll missing dy", R"({"type":"scroll","dx":5,"x":3,"y":4})", "missing field \"dy\"", false},
      {"coordinate as string", R"({"type":"mouse_move","x":"1","y":2})", "x: expected a number, got string",
       false},
      {"largest key code", key_event("key_down", "65535"),
       "KeyDown { key_code: 65535, modifiers: Modifiers { shift: false, control: false, alt: false, command: "
       "false } }",
       true},
      {"key code above 16 bits", key_event("key_down", "70000"),
       "key_code: 70000 is out of range for an unsigned 16-bit integer", false},
      {"negative key code", key_event("key_down", "-1"),
       "key_code: -1 is out of range for an unsigned 16-bit integer", false},
      {"fractional key code", key_event("key_up", "0.5"),
       "key_code: expected an unsigned 16-bit integer, got 0.5", false},
      {"modifiers without command", key_event("key_up", "0", R"({"shift":true,"control":false,"alt":false})"),
       "modifiers: missing field \"command\"", false},
      {"modifier as number",
       key_event("key_up", "0", R"({"shift":1,"control":false,"alt":false,"command":false})"),
       "modifiers.shift: expected a boolean, got integer", false},
      {"modifier as string",
       key_event("key_up", "0", R"({"shift":false,"control":"true","alt":false,"command":false})"),
       "modifiers.control: expected a boolean, got string", false},
      {"repeated modifier",
       key_event("key_up", "0",
                 R"({"shift":false,"shift":true,"control":false,"alt":false,"command":false})"),
       "repeated key \"shift\"", false},
      {"modifiers in any order with extras",
       key_event("key_up", "12", R"({"command":true,"alt":true,"fn":true,"control":false,"shift":true})"),
       "KeyUp { key_code: 12, modifiers: Modifiers { shift: true, control: false, alt: true, command: true } "
       "}",
       true},
      {"unknown type lists the six", R"({"type":"mouse_wheel","dy":1})",
       "unknown type \"mouse_wheel\", expected one of: mouse_move, mouse_down, mouse_up, scroll, key_down, "
       "key_up",
       false},
  };
  for (const auto& c : cases) {
    // The explicit view selects the overload that parses text, as a std::string could also convert
    // to a JSON string value.
    auto e = parse_input_event(std::string_view(c.json));
    if (c.reads) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. The failing
      // branch likewise needs an error before it asks for the message.
      ASSERT_TRUE(e) << c.name << ": " << e.message();
      EXPECT_EQ(debug(*e), c.expect) << c.name;
    } else {
      ASSERT_FALSE(e) << c.name;
      EXPECT_EQ(e.message(), c.expect) << c.name;
    }
  }
}

TEST(InputEventReading, FromAJsonValue) {
  // The braces build a JSON object, as each pair starts with a string. Its integers 1 and 2 must
  // arrive as the doubles 1.0 and 2.0.
  auto e = parse_input_event(nlohmann::json{{"type", "mouse_move"}, {"x", 1}, {"y", 2}});
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<MouseMove>(*e), (MouseMove{1.0, 2.0}));
  EXPECT_EQ(parse_input_event(nlohmann::json::array()).message(), "expected an object, got array");
}

TEST(InputEventReading, TheWindowAPointerEventIsAimedAt) {
  struct Case {
    const char* json;
    const char* expect;  // the window id, "none", or the error
  };
  // A missing id and null both mean no window, while a wrong kind or range is an error.
  // 18446744073709551615 is 2^64 - 1, the largest id, which would lose digits if it passed through
  // a double.
  const Case cases[] = {
      {R"({"type":"mouse_down","x":1,"y":2,"button":"left","window_id":4242})", "4242"},
      {R"({"type":"mouse_move","x":1,"y":2,"window_id":18446744073709551615})", "18446744073709551615"},
      {R"({"type":"mouse_move","x":1,"y":2})", "none"},
      {R"({"type":"mouse_move","x":1,"y":2,"window_id":null})", "none"},
      {R"({"type":"mouse_move","x":1,"y":2,"window_id":"4242"})",
       "window_id: expected an unsigned 64-bit integer, got string"},
      {R"({"type":"mouse_move","x":1,"y":2,"window_id":-1})",
       "window_id: -1 is out of range for an unsigned 64-bit integer"},
      {R"({"type":"mouse_move","x":1,"y":2,"window_id":1.5})",
       "window_id: expected an unsigned 64-bit integer, got 1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto window = read_input_window(nlohmann::json::parse(c.json));
    // Two layers are unwrapped in order: the result may hold an error, and its optional may be
    // empty. Only then does **window reach the number.
    const std::string shown = !window ? window.message() : *window ? std::to_string(**window) : "none";
    EXPECT_EQ(shown, c.expect);
    // parse_input_event does not look at window_id, so even the cases with a bad id must still
    // read as events.
    EXPECT_TRUE(parse_input_event(std::string_view(c.json))) << "the event itself reads whatever the target";
  }
}

TEST(InputEventWriting, WireFormRoundTrips) {
  // 0.1 has no exact binary form, so it shows that enough digits are written to get the same
  // double back. The key codes are the two ends of the 16-bit range, and the opposite modifier
  // patterns try each flag both set and clear.
  const InputEvent events[] = {
      MouseMove{0.1, -3},
      MouseDown{1, 2, MouseButton::Right},
      MouseUp{1, 2, MouseButton::Middle},
      Scroll{0, -2.5, 10, 10},
      KeyDown{0, {true, false, true, false}},
      KeyUp{65535, {false, true, false, true}},
  };
  for (const auto& e : events) {
    // The string from to_json lives until the end of this statement, long enough for the parse to
    // read through the view.
    auto back = parse_input_event(std::string_view(to_json(e)));
    ASSERT_TRUE(back) << to_json(e);
    EXPECT_EQ(*back, e) << to_json(e);
  }
  // A round trip alone would not notice a key misspelled the same way in writer and reader, so one
  // exact text is fixed too. It also shows that a whole number is written as 1.0.
  EXPECT_EQ(to_json(InputEvent{MouseDown{1, 2.5, MouseButton::Left}}),
            R"({"type":"mouse_down","x":1.0,"y":2.5,"button":"left"})");
}

}  // namespace
}  // namespace velarin
