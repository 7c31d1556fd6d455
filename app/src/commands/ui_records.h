#pragma once
// What the page receives: the reduced window records and the permission status.

#include <nlohmann/json.hpp>

#include <span>

#include "display_access/permissions.h"
#include "velarin/shared/records.h"

namespace velarin::app {

// Windows of more than 100 x 100 points, in enumeration order, as
// {"id":…,"title":…,"app_name":…,"width":…,"height":…}.
nlohmann::ordered_json ui_window_list(std::span<const WindowInfo> windows);

// {"screen_recording":"granted|denied|unavailable","accessibility":…,"all_granted":bool}
nlohmann::ordered_json permission_status(const velarin::host::PermissionSummary& summary);

}  // namespace velarin::app
