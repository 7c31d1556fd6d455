// On X11 the "permissions" are what the server offers this process: a readable display with the
// Composite extension (window pictures) and the XTEST extension (posted input).

#include "display_access/linux/x11_connection.h"
#include "display_access/permissions.h"

#include "display_access/linux/x11_headers.h"

namespace velarin::host {
namespace {

bool display_readable() {
  auto connection = x11::Connection::open();
  if (!connection) return false;
  x11::ErrorTrap trap(*connection);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(connection->display(), connection->root(), &attributes)) return false;
  int event_base = 0, error_base = 0;
  if (!XCompositeQueryExtension(connection->display(), &event_base, &error_base)) return false;
  return !trap.sync_failed();
}

bool xtest_present() {
  auto connection = x11::Connection::open();
  if (!connection) return false;
  x11::ErrorTrap trap(*connection);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection->display(), &event_base, &error_base, &major, &minor)) return false;
  return !trap.sync_failed();
}

class X11PermissionSystem final : public PermissionSystem {
 public:
  bool screen_capture_allowed() override { return display_readable(); }
  bool request_screen_capture() override { return display_readable(); }
  bool input_allowed() override { return xtest_present(); }
  // Nothing to prompt for on X11: the answer is whether the server offers XTEST.
  bool request_input(bool) override { return xtest_present(); }
};

}  // namespace

PermissionSystem& system_permissions() {
  static X11PermissionSystem system;
  return system;
}

}  // namespace velarin::host
