#pragma once
// The session's time limits and periods. The product uses the defaults; tests shorten them.

#include <chrono>

namespace velarin::app::host {

struct SessionTiming {
  // A server that accepts and then stays silent must not hold the shell's session lock for ever.
  std::chrono::milliseconds connect_limit{std::chrono::seconds(15)};
  std::chrono::milliseconds registration_limit{std::chrono::seconds(15)};
  std::chrono::milliseconds keepalive_period{std::chrono::seconds(30)};
  std::chrono::milliseconds ice_polling_window{std::chrono::seconds(10)};
  std::chrono::milliseconds ice_polling_period{std::chrono::milliseconds(50)};
};

inline constexpr const char* kRegistrationTimedOut = "Timed out waiting for registration";

}  // namespace velarin::app::host
