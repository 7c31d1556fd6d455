#pragma once
// Key codes arrive in the collaborator's virtual key numbering (positions of an ANSI keyboard:
// 0 = A, 1 = S, ...). This table turns them into X keysyms.
//
// Command maps to Control (both the Command keys and the command modifier): a collaborator on the other
// platform presses Command+C to copy, and applications here copy on Control+C. Option maps to Alt.
// Keys without a counterpart here (Function, the JIS mode keys) map to nothing.

#include <cstdint>

namespace velarin::host::x11 {

// 0 (NoSymbol) when the key has no counterpart.
unsigned long keysym_for_mac_key(std::uint16_t key_code);

}  // namespace velarin::host::x11
