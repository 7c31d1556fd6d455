#pragma once
// The capture module's interface: which windows can be shared, their pictures and where they are.
// All three are safe to call from different threads at the same time (each keeps its own connection
// to the window system behind its own lock).

#include <velarin/shared/records.h>
#include <velarin/shared/result.h>

#include <cstdint>
#include <vector>

#include "capture/rgba_image.h"
#include "capture/window_bounds.h"

namespace velarin::host {

// Shareable on-screen windows, DAWs first. Error "Failed to get window list" when the display cannot be read.
Result<std::vector<WindowInfo>> enumerate_windows();

// One still image of the window, also when covered or minimized (then its last picture).
// Errors: "Failed to capture window (permission denied?)", "Failed to copy image data".
Result<RgbaImage> capture_window(std::uint32_t window_number);

// Errors: "Failed to get window list", "Window {} not found", "Failed to get bounds for window {}".
Result<WindowBounds> get_window_bounds(std::uint64_t window_id);

}  // namespace velarin::host
