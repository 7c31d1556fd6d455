#pragma once
// Whether the system lets us read windows and post input. On X11 there is nothing to grant: a display
// that can be read (with the Composite extension) counts as screen recording, the XTEST extension as
// accessibility. Nothing else in the program consults these states.

#include <string_view>

namespace velarin::host {

enum class PermissionState { Granted, Denied, Unavailable };

std::string_view debug(PermissionState state);  // "Granted", "Denied", "Unavailable"

struct PermissionSummary {
  PermissionState screen_recording = PermissionState::Denied;
  PermissionState accessibility = PermissionState::Denied;
  bool operator==(const PermissionSummary&) const = default;
};

// What the system answers. The real one asks the X server afresh on every call.
class PermissionSystem {
 public:
  virtual ~PermissionSystem() = default;
  virtual bool screen_capture_allowed() = 0;
  virtual bool request_screen_capture() = 0;
  virtual bool input_allowed() = 0;
  virtual bool request_input(bool prompt) = 0;
};

PermissionSystem& system_permissions();

// Reads both states; never prompts, logs nothing.
PermissionSummary check_all_permissions(PermissionSystem& system = system_permissions());
// Screen recording first, then accessibility with the prompt; each logs its line.
PermissionSummary request_all_permissions(PermissionSystem& system = system_permissions());
PermissionState request_screen_recording_permission(PermissionSystem& system = system_permissions());
PermissionState request_accessibility_permission(bool prompt,
                                                 PermissionSystem& system = system_permissions());
// One line per permission, screen recording first.
void log_status(const PermissionSummary& summary);

}  // namespace velarin::host
