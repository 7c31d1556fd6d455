/*
 * Turns window records and permission states into the JSON the page reads. Both functions build
 * ordered_json, so keys appear in the order of assignment; reordering those lines changes the
 * output text.
 */
#include "commands/ui_records.h"

namespace velarin::app {

namespace {

// The smallest side still listed; a window with either side at 100 is dropped, whatever the other.
constexpr std::uint32_t kSmallestListedSide = 101;

const char* state_text(velarin::host::PermissionState state) {
  switch (state) {
    case velarin::host::PermissionState::Granted:
      return "granted";
    case velarin::host::PermissionState::Denied:
      return "denied";
    case velarin::host::PermissionState::Unavailable:
      return "unavailable";
  }
  // Reached only by a value outside the enumeration, which then reads as unavailable.
  return "unavailable";
}

}  // namespace

nlohmann::ordered_json ui_window_list(std::span<const WindowInfo> windows) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& w : windows) {
    if (w.width < kSmallestListedSide || w.height < kSmallestListedSide) continue;
    nlohmann::ordered_json entry;
    entry["id"] = w.window_id;
    entry["title"] = w.title;
    entry["app_name"] = w.app_name;
    entry["width"] = w.width;
    entry["height"] = w.height;
    list.push_back(std::move(entry));
  }
  return list;
}

nlohmann::ordered_json permission_status(const velarin::host::PermissionSummary& summary) {
  using velarin::host::PermissionState;
  nlohmann::ordered_json status;
  status["screen_recording"] = state_text(summary.screen_recording);
  status["accessibility"] = state_text(summary.accessibility);
  status["all_granted"] = summary.screen_recording == PermissionState::Granted &&
                          summary.accessibility == PermissionState::Granted;
  return status;
}

}  // namespace velarin::app
