/*
 * Checks the two steps from text to key input: key_stroke_for gives one character its key code and
 * shift state, and key_events_for_text turns a string into key events.
 */
#include "collaborator/key_strokes.h"

#include <gtest/gtest.h>

namespace velarin::collaborator {
namespace {

TEST(KeyStrokes, CharactersMapToTheirKeyPosition) {
  struct Case {
    char c;
    std::optional<KeyStroke> stroke;
  };
  // Characters on one key, such as '1' and '!', differ in shift alone. Codes follow no character
  // order: '5' is 23, '6' is 22.
  const Case cases[] = {
      {'a', KeyStroke{0, false}},   {'A', KeyStroke{0, true}},    {'z', KeyStroke{6, false}},
      {'1', KeyStroke{18, false}},  {'!', KeyStroke{18, true}},   {'5', KeyStroke{23, false}},
      {'6', KeyStroke{22, false}},  {'0', KeyStroke{29, false}},  {' ', KeyStroke{49, false}},
      {'\n', KeyStroke{36, false}}, {'\t', KeyStroke{48, false}}, {'?', KeyStroke{44, true}},
      {'~', KeyStroke{50, true}},   {'\x01', std::nullopt},       {'\xe9', std::nullopt},
  };
  for (const auto& c : cases) {
    // Going through unsigned char keeps '\xe9' from printing as negative where char is signed.
    SCOPED_TRACE(int(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(key_stroke_for(c.c), c.stroke);
  }
}

TEST(KeyStrokes, TextBecomesDownUpPairsWithShift) {
  const Modifiers shift{true, false, false, false};
  // The trailing \x01 has no key and adds no event.
  const std::vector<InputEvent> expected{KeyDown{4, shift}, KeyUp{4, shift}, KeyDown{34, {}}, KeyUp{34, {}}};
  EXPECT_EQ(key_events_for_text("Hi\x01"), expected);
}

}  // namespace
}  // namespace velarin::collaborator
