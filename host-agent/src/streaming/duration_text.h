#pragma once

#include <chrono>
#include <string>

namespace velarin::host {

// A duration as the log lines print it: "100ms", "1.6s", "5s", "250µs".
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace velarin::host
