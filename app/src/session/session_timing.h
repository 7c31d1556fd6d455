#pragma once
// The session's time limits and periods. The product uses the defaults; tests shorten them.

#include <chrono>

namespace velarin::app::session {

struct SessionTiming {
  // A server that accepts and then stays silent must not hold the shell's session lock for ever.
  std::chrono::milliseconds connect_limit{std::chrono::seconds(15)};
  std::chrono::milliseconds registration_limit{std::chrono::seconds(15)};
  // Pings keep the connection in use; a server silent for the limit (not even a pong) is taken for a
  // dropped connection.
  std::chrono::milliseconds keepalive_period{std::chrono::seconds(10)};
  std::chrono::milliseconds server_silence_limit{std::chrono::seconds(20)};
  // Between tries to resume a dropped connection: the first pause, doubling up to the longest.
  std::chrono::milliseconds reconnect_first_pause{std::chrono::milliseconds(500)};
  std::chrono::milliseconds reconnect_longest_pause{std::chrono::seconds(5)};
  std::chrono::milliseconds ice_polling_window{std::chrono::seconds(10)};
  std::chrono::milliseconds ice_polling_period{std::chrono::milliseconds(50)};
};

inline constexpr const char* kRegistrationTimedOut = "Timed out waiting for registration";

}  // namespace velarin::app::session
