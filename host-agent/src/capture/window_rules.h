#pragma once
// The rules that decide which windows are worth sharing and in which order. No window-system calls
// here: backends describe what they see in WindowDescription records and these functions decide.

#include <velarin/shared/records.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/window_bounds.h"

namespace velarin::host {

// A number as a window system may report it. Only values that convert to a signed 64-bit integer
// without loss count; anything else is treated as missing.
using RawNumber = std::variant<std::int64_t, double>;

std::optional<std::int64_t> read_number(const std::optional<RawNumber>& value);

struct RawBounds {
  std::optional<RawNumber> x, y, width, height;
};

// One window as the backend saw it, front-to-back position given by its place in the list.
struct WindowDescription {
  std::optional<RawNumber> layer;
  std::optional<RawNumber> number;
  std::optional<RawNumber> owner_pid;
  std::optional<std::string> owner_name;
  std::optional<std::string> title;
  std::optional<RawBounds> bounds;
};

bool is_daw_app(std::string_view app_name);
bool is_excluded_owner(std::string_view owner_name);

// Present only when all four fields are readable numbers.
std::optional<WindowBounds> get_full_window_bounds(const WindowDescription& window);

// Windows on layer 0, with a number and owner, not excluded, at least 100 x 100; DAWs first, then by
// application name byte order, stable for equal names.
std::vector<WindowInfo> select_shareable(std::span<const WindowDescription> front_to_back);

// Sorts in place with the order above (exposed for tests and for callers that merge lists).
void sort_daw_first(std::vector<WindowInfo>& windows);

// The first window whose number matches; its bounds or the error texts of a bounds lookup.
Result<WindowBounds> find_window_bounds(std::span<const WindowDescription> windows, std::uint64_t window_id);

}  // namespace velarin::host
