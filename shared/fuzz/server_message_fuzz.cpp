/*
 * Feeds arbitrary bytes to the server message parser and checks that accepted messages keep their
 * value and text when rewritten.
 */
#include "round_trip.h"
#include "velarin/shared/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(
      data, size, [](std::string_view t) { return velarin::parse_server_message(t); },
      [](const velarin::ServerMessage& m) { return velarin::to_json(m); },
      [](const velarin::ServerMessage& m) { return velarin::debug(m); });
  return 0;
}
