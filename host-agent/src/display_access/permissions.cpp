/*
 * Turns the yes-or-no answers of a PermissionSystem into permission states and reports them as log
 * events. Checks and requests go through different calls of that system, and only requests log
 * their outcome. Nothing is kept between calls, so a summary is a snapshot, which the caller can
 * pass to log_status.
 */
#include "display_access/permissions.h"

#include "events/events.h"

namespace velarin::host {
namespace {

const EventSource log{"velarin_host::platform"};

// A bool has no third value, so Unavailable never comes from here.
PermissionState state_of(bool allowed) {
  return allowed ? PermissionState::Granted : PermissionState::Denied;
}

}  // namespace

std::string_view debug(PermissionState state) {
  switch (state) {
    case PermissionState::Granted:
      return "Granted";
    case PermissionState::Denied:
      return "Denied";
    case PermissionState::Unavailable:
      return "Unavailable";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Unavailable";
}

PermissionSummary check_all_permissions(PermissionSystem& system) {
  // Braces evaluate left to right, so the screen is asked before the input.
  return {state_of(system.screen_capture_allowed()), state_of(system.input_allowed())};
}

PermissionState request_screen_recording_permission(PermissionSystem& system) {
  if (system.request_screen_capture()) {
    log.info("Screen recording permission granted");
    return PermissionState::Granted;
  }
  log.warn("Screen recording permission denied. Make sure the X display in DISPLAY can be opened and read");
  return PermissionState::Denied;
}

PermissionState request_accessibility_permission(bool prompt, PermissionSystem& system) {
  if (system.request_input(prompt)) {
    log.info("Accessibility permission granted");
    return PermissionState::Granted;
  }
  log.warn("Accessibility permission denied. Enable the XTEST extension of the X server");
  return PermissionState::Denied;
}

PermissionSummary request_all_permissions(PermissionSystem& system) {
  PermissionSummary summary;
  // A denied screen does not stop the second request; both are asked and logged whatever the first
  // answers.
  summary.screen_recording = request_screen_recording_permission(system);
  summary.accessibility = request_accessibility_permission(true, system);
  return summary;
}

void log_status(const PermissionSummary& summary) {
  switch (summary.screen_recording) {
    case PermissionState::Granted:
      log.info("Screen recording permission: granted");
      break;
    case PermissionState::Denied:
      // A denied screen is logged as an error, a denied input below as a warning.
      log.error(
          "Screen recording permission: DENIED - make sure the X display in DISPLAY can be opened and read");
      break;
    case PermissionState::Unavailable:
      log.warn("Screen recording permission: unavailable on this system");
      break;
  }
  switch (summary.accessibility) {
    case PermissionState::Granted:
      log.info("Accessibility permission: granted");
      break;
    case PermissionState::Denied:
      log.warn(
          "Accessibility permission: DENIED - input injection will not work. Enable the XTEST extension of "
          "the X "
          "server");
      break;
    case PermissionState::Unavailable:
      log.warn("Accessibility permission: unavailable on this system");
      break;
  }
}

}  // namespace velarin::host
