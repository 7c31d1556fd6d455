/*
 * Feeds arbitrary bytes to the input event parser and checks that accepted events survive being
 * written and parsed again.
 */
#include "round_trip.h"
#include "velarin/shared/input_event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(
      data, size, [](std::string_view t) { return velarin::parse_input_event(t); },
      [](const velarin::InputEvent& e) { return velarin::to_json(e); },
      [](const velarin::InputEvent& e) { return velarin::debug(e); });
  return 0;
}
