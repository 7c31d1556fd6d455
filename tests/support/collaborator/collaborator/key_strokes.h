#pragma once
// Typing text as a collaborator: each character becomes the virtual key code of its position on a US
// keyboard (the numbering the host's input takes, 0 = the A position) and whether Shift is held.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "velarin/shared/input_event.h"

namespace velarin::collaborator {

struct KeyStroke {
  std::uint16_t key_code = 0;
  bool shift = false;
  bool operator==(const KeyStroke&) const = default;
};

std::optional<KeyStroke> key_stroke_for(char c);

// key_down then key_up per character; characters without a key are skipped.
std::vector<InputEvent> key_events_for_text(std::string_view text);

}  // namespace velarin::collaborator
