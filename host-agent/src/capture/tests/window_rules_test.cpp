/*
 * Checks the rules that decide which described windows are offered for sharing, in what order, and
 * how one window's bounds are looked up. The window helper builds a description that passes the
 * filters, and the tests change single fields of it to show what each rule does. Descriptions may
 * lack fields or hold numbers as doubles, so many cases are about what counts as missing. No
 * window system is needed, since the rules work on plain records.
 */
#include "capture/window_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace velarin::host {
namespace {

// The pid follows from the number, and the default size of 800 x 600 is well above the size limit,
// so a case fails only through what it changes.
WindowDescription window(std::int64_t number, std::string owner, std::int64_t width = 800,
                         std::int64_t height = 600) {
  WindowDescription d;
  d.number = number;
  d.owner_pid = 1000 + number;
  d.owner_name = std::move(owner);
  d.title = "title " + std::to_string(number);
  d.bounds = RawBounds{std::int64_t{10}, std::int64_t{20}, width, height};
  return d;
}

// Reduces the result to its window numbers, which is all the order tests compare.
std::vector<std::uint64_t> ids(const std::vector<WindowInfo>& windows) {
  std::vector<std::uint64_t> out;
  for (const auto& w : windows) out.push_back(w.window_id);
  return out;
}

TEST(IsDawApp, PlainCaseSensitiveSubstringTest) {
  struct Case {
    const char* name;
    bool daw;
  };
  // The test asks for no word boundary, so "Livestream Studio" counts as well. Case matters:
  // "REAPER" and "Reaper" are both accepted, "reaper" is not.
  const Case cases[] = {
      {"Ableton Live 12 Suite", true},
      {"Livestream Studio", true},
      {"REAPER", true},
      {"Reaper", true},
      {"reaper", false},
      {"Ardour", true},
      {"ardour", false},
      {"Activity Monitor", false},
      {"", false},
      {"DaVinci Resolve", true},
      {"xterm", false},
      {"Bitwig Studio 5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_daw_app(c.name), c.daw) << c.name;
}

TEST(SelectShareable, FiltersByLayerNumberOwnerAndSize) {
  struct Case {
    const char* what;
    WindowDescription window;
    bool listed;
  };
  // Takes the description by value and changes that copy, so each case differs from the plain
  // window in the one field named.
  auto with = [](WindowDescription d, auto change) {
    change(d);
    return d;
  };
  // A double is accepted when it is a whole number, so 1.0 is a valid window number and 1.5 is
  // none. The same fault has different results by field: a layer of 0.5 counts as missing and so
  // as 0, which keeps the window, while a missing number or bound drops it. 2^63 is one more than
  // the largest signed 64-bit value. Both sides must be at least 100.
  const Case cases[] = {
      {"plain window", window(1, "xterm"), true},
      {"layer 25 is a status item", with(window(1, "xterm"), [](auto& d) { d.layer = std::int64_t{25}; }),
       false},
      {"missing layer counts as 0", with(window(1, "xterm"), [](auto& d) { d.layer.reset(); }), true},
      {"layer 0 given as 0.0", with(window(1, "xterm"), [](auto& d) { d.layer = 0.0; }), true},
      {"non-integral layer counts as missing", with(window(1, "xterm"), [](auto& d) { d.layer = 0.5; }),
       true},
      {"no number", with(window(1, "xterm"), [](auto& d) { d.number.reset(); }), false},
      {"fractional number", with(window(1, "xterm"), [](auto& d) { d.number = 1.5; }), false},
      {"integral double number", with(window(1, "xterm"), [](auto& d) { d.number = 1.0; }), true},
      {"no pid", with(window(1, "xterm"), [](auto& d) { d.owner_pid.reset(); }), false},
      {"Dock", window(1, "Dock"), false},
      {"the program itself", window(1, "Velarin Host"), false},
      {"the program's process", window(1, "velarin-host-app"), false},
      {"Notification Center", window(1, "Notification Center"), false},
      {"exclusion is case-sensitive", window(1, "dock"), true},
      {"100 x 99 is too small", window(1, "xterm", 100, 99), false},
      {"99 x 100 is too small", window(1, "xterm", 99, 100), false},
      {"100 x 100 is kept", window(1, "xterm", 100, 100), true},
      {"no bounds", with(window(1, "xterm"), [](auto& d) { d.bounds.reset(); }), false},
      {"width 800.5 means no bounds", with(window(1, "xterm"), [](auto& d) { d.bounds->width = 800.5; }),
       false},
      {"missing y means no bounds", with(window(1, "xterm"), [](auto& d) { d.bounds->y.reset(); }), false},
      {"NaN height means no bounds",
       with(window(1, "xterm"), [](auto& d) { d.bounds->height = std::nan(""); }), false},
      {"height 2^63 does not fit",
       with(window(1, "xterm"), [](auto& d) { d.bounds->height = 9223372036854775808.0; }), false},
  };
  for (const auto& c : cases) {
    const auto result = select_shareable(std::span(&c.window, 1));
    EXPECT_EQ(result.size(), c.listed ? 1u : 0u) << c.what;
  }
}

TEST(SelectShareable, FillsTheRecord) {
  auto d = window(42, "Ardour");
  // 2^32 + 7 has only the value 7 in its low 32 bits, the pid expected below.
  d.owner_pid = (std::int64_t{1} << 32) + 7;  // pid keeps the low 32 bits
  // x is given as a double and the others as integers, so both kinds must be accepted within one
  // set of bounds.
  d.bounds = RawBounds{-5.0, std::int64_t{7}, std::int64_t{1280}, std::int64_t{720}};
  auto untitled = window(43, "xterm");
  untitled.title.reset();
  auto empty_title = window(44, "xterm");
  empty_title.title = "";
  auto nameless = window(45, "");
  nameless.owner_name.reset();
  nameless.title.reset();
  // Given as 42, 43, 44, 45, these come out as 42, 45, 43, 44: the DAW first, then the empty name,
  // then both xterm windows in their given order.
  const std::vector<WindowDescription> all{d, untitled, empty_title, nameless};

  const auto result = select_shareable(all);
  // Stops the test on a wrong count, as the lines below index the result.
  ASSERT_EQ(result.size(), 4u);
  EXPECT_EQ(result[0], (WindowInfo{42, 7, "title 42", "Ardour", PermissionLevel::Observe, 1280, 720}));
  // Nameless owner: the empty name sorts first among the others.
  EXPECT_EQ(result[1].app_name, "");
  EXPECT_EQ(result[1].title, "");
  EXPECT_EQ(result[2].title, "xterm") << "missing title falls back to the owner name";
  EXPECT_EQ(result[3].title, "") << "an empty title stays empty";
  for (const auto& w : result) EXPECT_EQ(w.permission, PermissionLevel::Observe);
}

TEST(SelectShareable, DawFirstThenByteOrderStable) {
  struct Case {
    const char* what;
    std::vector<WindowDescription> front_to_back;
    std::vector<std::uint64_t> expected;
  };
  // Names are compared byte by byte: "X" (0x58) sorts before "x" (0x78), and the first UTF-8 byte
  // of "É" (0xC3) comes after "Z" (0x5A). In the mixed case the DAWs lead with Ardour (3), then
  // both REAPER windows in their given order (2, 4), and the others follow by name as Firefox (5)
  // and xterm (1).
  const Case cases[] = {
      {"a DAW beats a smaller name",
       {window(1, "Activity Monitor"), window(2, "Ableton Live 12 Suite")},
       {2, 1}},
      {"two DAWs by name", {window(1, "Logic Pro"), window(2, "Ableton Live")}, {2, 1}},
      {"same application keeps front-to-back order",
       {window(3, "xterm"), window(1, "xterm"), window(2, "xterm")},
       {3, 1, 2}},
      {"upper case before lower case", {window(1, "xterm"), window(2, "Xterm")}, {2, 1}},
      {"a prefix comes first", {window(1, "Firefox ESR"), window(2, "Firefox")}, {2, 1}},
      {"UTF-8 bytes above ASCII sort last", {window(1, "Écran"), window(2, "Zed")}, {2, 1}},
      {"mixed",
       {window(1, "xterm"), window(2, "REAPER"), window(3, "Ardour"), window(4, "REAPER"),
        window(5, "Firefox")},
       {3, 2, 4, 5, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(select_shareable(c.front_to_back)), c.expected) << c.what;
}

TEST(FindWindowBounds, FirstMatchingNumberAndErrorTexts) {
  // The sharing rules would refuse this window for its owner and its size, but a bounds lookup
  // must still find it.
  auto tiny = window(7, "Dock", 10, 10);
  tiny.layer = std::int64_t{20};
  auto broken = window(8, "xterm");
  // 1.25 is not a whole number, which makes the bounds as a whole unreadable.
  broken.bounds->x = 1.25;
  // Shares number 7 with the window before it; the expected 10 x 10 below, not 300 x 300, shows
  // that the first match wins.
  auto duplicate = window(7, "xterm", 300, 300);
  const std::vector<WindowDescription> all{window(5, "xterm"), tiny, broken, duplicate};

  auto found = find_window_bounds(all, 7);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (WindowBounds{10.0, 20.0, 10, 10})) << "layer, owner and size are not looked at";

  // A window that is present but has unreadable bounds gets another text than an absent one, so a
  // caller can tell the two apart.
  auto unreadable = find_window_bounds(all, 8);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.message(), "Failed to get bounds for window 8");

  auto missing = find_window_bounds(all, 12345);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "Window 12345 not found");
}

}  // namespace
}  // namespace velarin::host
