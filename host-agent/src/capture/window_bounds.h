#pragma once

#include <cstdint>

namespace velarin::host {

// Where a window is, in the global screen coordinates input events are posted in.
struct WindowBounds {
  double x = 0;
  double y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowBounds&) const = default;
};

}  // namespace velarin::host
