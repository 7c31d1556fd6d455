/*
 * Turns text into the key presses that would type it. key_stroke_for looks a character up, first
 * among the whitespace keys and then in the table; key_events_for_text calls it per character and
 * emits a press and a release for each hit. Nothing is shared but the constant table.
 */
#include "collaborator/key_strokes.h"

#include <array>

namespace velarin::collaborator {
namespace {

struct Entry {
  char plain;
  char shifted;
  std::uint16_t code;
};

// Virtual key codes of the ANSI layout.
constexpr std::array<Entry, 47> kKeys{{
    {'a', 'A', 0},   {'s', 'S', 1},   {'d', 'D', 2},   {'f', 'F', 3},   {'h', 'H', 4},   {'g', 'G', 5},
    {'z', 'Z', 6},   {'x', 'X', 7},   {'c', 'C', 8},   {'v', 'V', 9},   {'b', 'B', 11},  {'q', 'Q', 12},
    {'w', 'W', 13},  {'e', 'E', 14},  {'r', 'R', 15},  {'y', 'Y', 16},  {'t', 'T', 17},  {'1', '!', 18},
    {'2', '@', 19},  {'3', '#', 20},  {'4', '$', 21},  {'6', '^', 22},  {'5', '%', 23},  {'=', '+', 24},
    {'9', '(', 25},  {'7', '&', 26},  {'-', '_', 27},  {'8', '*', 28},  {'0', ')', 29},  {']', '}', 30},
    {'o', 'O', 31},  {'u', 'U', 32},  {'[', '{', 33},  {'i', 'I', 34},  {'p', 'P', 35},  {'l', 'L', 37},
    {'j', 'J', 38},  {'\'', '"', 39}, {'k', 'K', 40},  {';', ':', 41},  {'\\', '|', 42}, {',', '<', 43},
    {'/', '?', 44},  {'n', 'N', 45},  {'m', 'M', 46},  {'.', '>', 47},  {'`', '~', 50},
}};

}  // namespace

// The table is scanned in order, and the column that matches decides Shift: '1' gives {18, false}
// and '!' gives {18, true}. '\n' and '\r' share a code, so "\r\n" types it twice.
std::optional<KeyStroke> key_stroke_for(char c) {
  if (c == '\n' || c == '\r') return KeyStroke{36, false};
  if (c == '\t') return KeyStroke{48, false};
  if (c == ' ') return KeyStroke{49, false};
  for (const auto& e : kKeys) {
    if (e.plain == c) return KeyStroke{e.code, false};
    if (e.shifted == c) return KeyStroke{e.code, true};
  }
  return std::nullopt;
}

std::vector<InputEvent> key_events_for_text(std::string_view text) {
  std::vector<InputEvent> events;
  for (char c : text) {
    auto stroke = key_stroke_for(c);
    if (!stroke) continue;
    // Shift travels as a modifier on both events; no separate event is sent for the Shift key.
    Modifiers mods{stroke->shift, false, false, false};
    events.emplace_back(KeyDown{stroke->key_code, mods});
    events.emplace_back(KeyUp{stroke->key_code, mods});
  }
  return events;
}

}  // namespace velarin::collaborator
