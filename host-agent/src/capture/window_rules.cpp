/*
 * Turns raw window descriptions into the list of windows offered for sharing, and looks up one
 * window's bounds by number. Numeric fields go through read_number first, so missing, fractional
 * and out-of-range values all look the same to the rules behind it. Selection filters front to
 * back and then sorts, so the original order survives only between windows with equal application
 * names.
 */
#include "capture/window_rules.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace velarin::host {
namespace {

constexpr std::array<std::string_view, 7> kExcludedOwners = {
    "Velarin Host",   "velarin-host-app", "Window Server",      "Dock",
    "SystemUIServer", "Control Center",   "Notification Center"};

// "Live" and both spellings of Reaper are deliberate: the test is a plain case-sensitive substring test.
constexpr std::array<std::string_view, 18> kDawNames = {
    "Pro Tools", "Logic Pro", "Ableton Live", "Live",       "Cubase",         "Studio One",
    "FL Studio", "Reaper",    "REAPER",       "GarageBand", "Bitwig Studio",  "Reason",
    "Luna",      "Nuendo",    "Ardour",       "Audacity",   "Adobe Audition", "DaVinci Resolve"};

// An empty text matches none of the names in either table, so a window without an owner name is
// neither excluded nor counted as a DAW.
bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

std::optional<std::int64_t> read_number(const std::optional<RawNumber>& value) {
  if (!value) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&*value)) return *i;
  // 640.0 becomes 640, while 640.5, NaN and infinity become nothing. The range test has to come
  // before the cast, because converting an out-of-range double is undefined.
  const double d = std::get<double>(*value);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    return std::nullopt;
  return static_cast<std::int64_t>(d);
}

bool is_daw_app(std::string_view app_name) {
  return contains_any(app_name, kDawNames);
}

bool is_excluded_owner(std::string_view owner_name) {
  return contains_any(owner_name, kExcludedOwners);
}

std::optional<WindowBounds> get_full_window_bounds(const WindowDescription& window) {
  if (!window.bounds) return std::nullopt;
  const auto x = read_number(window.bounds->x);
  const auto y = read_number(window.bounds->y);
  const auto w = read_number(window.bounds->width);
  const auto h = read_number(window.bounds->height);
  // One unreadable field voids the whole rectangle: x = 10.5 gives no bounds even when the other
  // three are whole numbers.
  if (!x || !y || !w || !h) return std::nullopt;
  return WindowBounds{static_cast<double>(*x), static_cast<double>(*y), static_cast<std::uint32_t>(*w),
                      static_cast<std::uint32_t>(*h)};
}

void sort_daw_first(std::vector<WindowInfo>& windows) {
  if (windows.size() < 2) return;
  // Editor, Reaper, Cubase becomes Cubase, Reaper, Editor: the DAW test outranks the name, and the
  // name decides within each group.
  std::stable_sort(windows.begin(), windows.end(), [](const WindowInfo& a, const WindowInfo& b) {
    const bool a_daw = is_daw_app(a.app_name);
    const bool b_daw = is_daw_app(b.app_name);
    if (a_daw != b_daw) return a_daw;
    // std::string compares as unsigned bytes (char_traits<char>::lt), i.e. UTF-8 byte order.
    return a.app_name < b.app_name;
  });
}

std::vector<WindowInfo> select_shareable(std::span<const WindowDescription> front_to_back) {
  std::vector<WindowInfo> result;
  for (const auto& window : front_to_back) {
    // A missing or unreadable layer lets the window through; only a readable non-zero one rejects
    // it.
    if (const auto layer = read_number(window.layer); layer && *layer != 0) continue;
    const auto number = read_number(window.number);
    const auto pid = read_number(window.owner_pid);
    if (!number || !pid) continue;
    std::string owner = window.owner_name.value_or(std::string{});
    if (is_excluded_owner(owner)) continue;
    // An absent title falls back to the owner name, but a present empty title stays empty. The
    // owner is copied here because it is moved from further down.
    std::string title = window.title ? *window.title : owner;
    const auto bounds = get_full_window_bounds(window);
    if (!bounds) continue;
    if (bounds->width < 100 || bounds->height < 100) continue;
    WindowInfo info;
    info.window_id = static_cast<std::uint64_t>(*number);
    info.pid = static_cast<std::uint32_t>(*pid);
    info.title = std::move(title);
    info.app_name = std::move(owner);
    info.permission = PermissionLevel::Observe;
    info.width = bounds->width;
    info.height = bounds->height;
    result.push_back(std::move(info));
  }
  sort_daw_first(result);
  return result;
}

Result<WindowBounds> find_window_bounds(std::span<const WindowDescription> windows, std::uint64_t window_id) {
  for (const auto& window : windows) {
    const auto number = read_number(window.number);
    if (!number || static_cast<std::uint64_t>(*number) != window_id) continue;
    // The first match decides: if its bounds are unreadable, the search ends with an error instead
    // of trying a later entry with the same number.
    if (auto bounds = get_full_window_bounds(window)) return *bounds;
    return make_error(fmt::format("Failed to get bounds for window {}", window_id));
  }
  return make_error(fmt::format("Window {} not found", window_id));
}

}  // namespace velarin::host
