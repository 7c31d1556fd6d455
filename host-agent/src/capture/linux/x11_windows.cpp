/*
 * Lists the client windows front to back, taking the order from the window manager's own list or,
 * failing that, from the children of the root window. Each window is then queried for layer,
 * owner, title and bounds, and a detail that cannot be read stays empty instead of failing the
 * whole list. Both public functions hold an ErrorTrap around their requests and look at the
 * connection again afterwards, so a connection that broke midway gives an error and not a short
 * answer.
 */
#include "capture/linux/x11_windows.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>

#include "display_access/linux/x11_headers.h"

namespace velarin::host::x11 {
namespace {

constexpr const char* kWindowListError = "Failed to get window list";

// Layers follow the other desktop's numbering loosely; only "0 = application window" matters.
constexpr std::int64_t kDesktopLayer = -1;
constexpr std::int64_t kDockLayer = 20;
constexpr std::int64_t kMenuLayer = 24;
constexpr std::int64_t kNotificationLayer = 23;
constexpr std::int64_t kTooltipLayer = 25;
constexpr std::int64_t kSplashLayer = 3;

struct TypeLayer {
  const char* atom;
  std::int64_t layer;
};
constexpr TypeLayer kWindowTypes[] = {
    {"_NET_WM_WINDOW_TYPE_NORMAL", 0},
    {"_NET_WM_WINDOW_TYPE_DIALOG", 0},
    {"_NET_WM_WINDOW_TYPE_UTILITY", 0},
    {"_NET_WM_WINDOW_TYPE_TOOLBAR", 0},
    {"_NET_WM_WINDOW_TYPE_DESKTOP", kDesktopLayer},
    {"_NET_WM_WINDOW_TYPE_DOCK", kDockLayer},
    {"_NET_WM_WINDOW_TYPE_MENU", kMenuLayer},
    {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", kMenuLayer},
    {"_NET_WM_WINDOW_TYPE_POPUP_MENU", kMenuLayer},
    {"_NET_WM_WINDOW_TYPE_COMBO", kMenuLayer},
    {"_NET_WM_WINDOW_TYPE_NOTIFICATION", kNotificationLayer},
    {"_NET_WM_WINDOW_TYPE_TOOLTIP", kTooltipLayer},
    {"_NET_WM_WINDOW_TYPE_DND", kTooltipLayer},
    {"_NET_WM_WINDOW_TYPE_SPLASH", kSplashLayer},
};

// Absent type means a normal window; the first type we know decides (the list is in preference order).
std::int64_t layer_of(Connection& c, Window w) {
  // A missing property and a list of unknown types both end as 0, so a window of a type not in the
  // table is treated as an application window.
  auto types = read_cardinals(c, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  if (!types) return 0;
  // The window's own order decides, not the table's: {unknown, DOCK} gives 20, while {NORMAL,
  // DOCK} gives 0.
  for (unsigned long type : *types) {
    for (const auto& known : kWindowTypes) {
      if (c.atom(known.atom) == type) return known.layer;
    }
  }
  return 0;
}

// A window manager that exited can leave a check property pointing at a dead window.
bool window_manager_running(Connection& c) {
  // The root names a check window, and that window must carry the same property naming itself. A
  // number left over from an earlier manager fails the second read.
  auto check = read_cardinals(c, c.root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (!check || check->empty()) return false;
  auto self = read_cardinals(c, (*check)[0], "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  return self && !self->empty() && (*self)[0] == (*check)[0];
}

bool has_wm_state(Connection& c, Window w) {
  // Only the presence of the property counts; its value, such as iconic or normal, is not looked
  // at.
  return read_cardinals(c, w, "WM_STATE", c.atom("WM_STATE")).has_value();
}

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

// Under a window manager without the client list, top-level windows are frames: the client is the
// descendant carrying WM_STATE.
Window find_client(Connection& c, Window w, int depth) {
  // The window itself is tried first. Called with depth 3, the search reaches three levels below
  // the top-level window and then gives up.
  if (has_wm_state(c, w)) return w;
  if (depth == 0) return 0;
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(c.display(), w, &root_return, &parent, &children, &count)) return 0;
  // Xlib allocates the child array, and the early return inside the loop must release it too.
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  // The server gives children bottom to top, so counting down finds the topmost client first. 0 is
  // no window's number and can stand for "none found".
  for (unsigned int i = count; i-- > 0;) {
    if (Window found = find_client(c, children[i], depth - 1)) return found;
  }
  return 0;
}

std::optional<std::vector<Window>> windows_front_to_back(Connection& c) {
  // The root's list properties can outlive the manager that wrote them, so they are read only
  // while one is running.
  if (window_manager_running(c)) {
    auto list = read_cardinals(c, c.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    // EWMH orders this list by mapping time, so reversing it puts the newest window first.
    if (!list) list = read_cardinals(c, c.root(), "_NET_CLIENT_LIST", XA_WINDOW);
    if (list) {
      std::vector<Window> windows(list->rbegin(), list->rend());  // the list runs bottom to top
      return windows;
    }
  }
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // No value means the root could not be read, which the caller reports as an error; an empty
  // vector just means no windows.
  if (!XQueryTree(c.display(), c.root(), &root_return, &parent, &children, &count)) return std::nullopt;
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  std::vector<Window> windows;
  for (unsigned int i = count; i-- > 0;) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(c.display(), children[i], &a)) continue;
    // Override-redirect windows are those that bypass the window manager, such as menus and
    // tooltips, and InputOnly windows have no pixels to capture.
    if (a.override_redirect || a.c_class == InputOnly || a.map_state != IsViewable) continue;
    Window client = find_client(c, children[i], 3);
    // Without a WM_STATE anywhere below, as when no window manager runs, the top-level window
    // stands for itself.
    windows.push_back(client ? client : children[i]);
  }
  return windows;
}

std::optional<std::int64_t> pid_of(Connection& c, Window w) {
  // This property is written by the client itself and may be absent; the server's X-Resource
  // extension is asked only then.
  if (auto pid = read_cardinals(c, w, "_NET_WM_PID", XA_CARDINAL); pid && !pid->empty())
    return static_cast<std::int64_t>((*pid)[0]);
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(c.display(), &event_base, &error_base)) return std::nullopt;
  XResClientIdSpec id_query{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(c.display(), 1, &id_query, &count, &values) != Success) return std::nullopt;
  std::optional<std::int64_t> pid;
  for (long i = 0; i < count && !pid; ++i) {
    // XResGetClientPid gives -1 for an entry that holds no process id, so such entries are passed
    // over.
    if (XResGetClientPid(&values[i]) >= 0) pid = XResGetClientPid(&values[i]);
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

std::optional<std::string> class_name_of(Connection& c, Window w) {
  XClassHint hint{nullptr, nullptr};
  if (!XGetClassHint(c.display(), w, &hint)) return std::nullopt;
  // Both strings are allocated by Xlib and need freeing, though only the class is used.
  std::unique_ptr<char, XFreeDeleter> name(hint.res_name), cls(hint.res_class);
  // An empty class counts as none, which lets describe_windows fall back to the process name.
  if (!cls || !*cls) return std::nullopt;
  return std::string(cls.get());
}

std::optional<std::string> process_name(std::int64_t pid) {
  // The kernel cuts this name to 15 characters, so long program names arrive shortened. The open
  // fails when the process has already ended.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> title_of(Connection& c, Window w) {
  if (auto title = read_text(c, w, "_NET_WM_NAME", c.atom("UTF8_STRING"))) return title;
  XTextProperty property{};
  if (!XGetWMName(c.display(), w, &property)) return std::nullopt;
  std::unique_ptr<unsigned char, XFreeDeleter> owned(property.value);
  if (!property.value) return std::nullopt;
  char** list = nullptr;
  int count = 0;
  // Converts STRING and COMPOUND_TEXT titles alike.
  if (Xutf8TextPropertyToTextList(c.display(), &property, &list, &count) < Success || count < 1 || !list) {
    // A negative result means the text could not be converted, and the raw bytes are kept, with
    // nitems as their length. A positive one only counts characters that had no conversion, and
    // that text is still used.
    return std::string(reinterpret_cast<const char*>(property.value), property.nitems);
  }
  // Only the first string of the property is the title, copied before the list is freed.
  std::string title = list[0];
  XFreeStringList(list);
  return title;
}

std::optional<RawBounds> bounds_of(Connection& c, Window w, const XWindowAttributes& a) {
  // The window's own corner (0, 0) is translated to the root: a client at (4, 28) in a borderless
  // frame at (100, 200) gives (104, 228).
  int x = 0, y = 0;
  Window child = 0;
  // Under a reparenting window manager the attributes' x, y are relative to the frame.
  if (!XTranslateCoordinates(c.display(), w, c.root(), 0, 0, &x, &y, &child)) return std::nullopt;
  return RawBounds{std::int64_t{x}, std::int64_t{y}, std::int64_t{a.width}, std::int64_t{a.height}};
}

}  // namespace

Result<std::vector<WindowDescription>> describe_windows(Connection& c) {
  if (c.lost()) return make_error(kWindowListError);
  ErrorTrap trap(c);
  auto windows = windows_front_to_back(c);
  if (!windows || c.lost()) return make_error(kWindowListError);

  const auto own_pid = static_cast<std::int64_t>(getpid());
  std::vector<WindowDescription> result;
  result.reserve(windows->size());
  for (Window w : *windows) {
    XWindowAttributes a;
    // A window may vanish between the list and this query; it is simply not listed.
    if (!XGetWindowAttributes(c.display(), w, &a) || a.map_state != IsViewable) continue;
    WindowDescription d;
    d.layer = layer_of(c, w);
    d.number = static_cast<std::int64_t>(w);
    auto pid = pid_of(c, w);
    // Our own windows (the shell's) are never offered for sharing.
    if (pid && *pid == own_pid) continue;
    if (pid) d.owner_pid = *pid;
    d.owner_name = class_name_of(c, w);
    if (!d.owner_name && pid) d.owner_name = process_name(*pid);
    d.title = title_of(c, w);
    d.bounds = bounds_of(c, w, a);
    result.push_back(std::move(d));
  }
  // On a broken connection the queries above fail one by one and their windows are skipped, so the
  // shortened list must not pass as complete.
  if (c.lost()) return make_error(kWindowListError);
  return result;
}

Result<WindowBounds> describe_window_bounds(Connection& c, std::uint64_t window_id) {
  if (c.lost()) return make_error(kWindowListError);
  WindowDescription d;
  // XIDs are 29-bit; anything wider cannot name a window.
  if (window_id <= 0xffffffffu) {
    ErrorTrap trap(c);
    const auto w = static_cast<Window>(window_id);
    XWindowAttributes a;
    if (XGetWindowAttributes(c.display(), w, &a) && a.map_state == IsViewable) {
      // The number is set before the bounds are asked for: if only the bounds fail, the lookup
      // reports unreadable bounds and not an unknown window.
      d.number = static_cast<std::int64_t>(window_id);
      d.bounds = bounds_of(c, w, a);
    }
    if (c.lost()) return make_error(kWindowListError);
  }
  // With no number set the span is empty, and find_window_bounds words the "not found" error
  // itself.
  return find_window_bounds(std::span(&d, d.number ? 1 : 0), window_id);
}

}  // namespace velarin::host::x11
