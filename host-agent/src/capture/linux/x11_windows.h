#pragma once
// Asks the X server which client windows are on screen and describes them for the window rules.

#include <velarin/shared/result.h>

#include <cstdint>
#include <vector>

#include "capture/window_bounds.h"
#include "capture/window_rules.h"
#include "display_access/linux/x11_connection.h"

namespace velarin::host::x11 {

// Viewable client windows front to back, this process's own windows left out.
// Error "Failed to get window list" when the root window cannot be read.
Result<std::vector<WindowDescription>> describe_windows(Connection& connection);

// Bounds of any viewable window in root coordinates, with the texts of a bounds lookup.
Result<WindowBounds> describe_window_bounds(Connection& connection, std::uint64_t window_id);

}  // namespace velarin::host::x11
