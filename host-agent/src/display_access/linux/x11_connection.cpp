#include "display_access/linux/x11_connection.h"

#include <unistd.h>

#include <mutex>

#include "display_access/linux/x11_headers.h"

namespace velarin::host::x11 {
namespace {

// Error handlers are process-wide in Xlib; ours handle our connections and pass everything else on to
// whatever handler was there before (a toolkit's, or Xlib's own).
std::mutex registry_mutex;
std::unordered_map<Display*, bool> registry;  // our connections -> lost
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

thread_local ErrorTrap* innermost_trap = nullptr;

bool mark_lost_if_ours(Display* display) {
  std::lock_guard lock(registry_mutex);
  auto it = registry.find(display);
  if (it == registry.end()) return false;
  it->second = true;
  return true;
}

bool is_ours(Display* display) {
  std::lock_guard lock(registry_mutex);
  return registry.contains(display);
}

int on_error(Display* display, XErrorEvent* error) {
  if (ErrorTrap::record(display, error->error_code)) return 0;
  if (is_ours(display)) return 0;  // an error nobody waited for: late, harmless
  XErrorHandler previous;
  {
    std::lock_guard lock(registry_mutex);
    previous = previous_error_handler;
  }
  return previous ? previous(display, error) : 0;
}

int on_io_error(Display* display) {
  if (mark_lost_if_ours(display)) return 0;
  XIOErrorHandler previous;
  {
    std::lock_guard lock(registry_mutex);
    previous = previous_io_handler;
  }
  return previous ? previous(display) : 0;
}

// Xlib calls this after the IO error handler returns; the default one exits the process.
void on_io_exit(Display*, void*) {}

// Re-asserted before every trapped section, in case a toolkit installed its own handlers after us.
void install_handlers() {
  std::lock_guard lock(registry_mutex);
  if (XErrorHandler old = XSetErrorHandler(on_error); old != on_error) previous_error_handler = old;
  if (XIOErrorHandler old = XSetIOErrorHandler(on_io_error); old != on_io_error) previous_io_handler = old;
}

}  // namespace

std::unique_ptr<Connection> Connection::open() {
  install_handlers();
  // Opening touches Xlib's process-wide state (locale, extensions); one at a time.
  static std::mutex open_mutex;
  std::unique_lock open_lock(open_mutex);
  Display* display = XOpenDisplay(nullptr);
  open_lock.unlock();
  if (!display) return nullptr;
  XSetIOErrorExitHandler(display, on_io_exit, nullptr);
  {
    std::lock_guard lock(registry_mutex);
    registry[display] = false;
  }
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display), root_(DefaultRootWindow(display)) {}

Connection::~Connection() {
  install_handlers();
  if (lost()) {
    // After its server died, Xlib's display can only be closed from the thread that saw it die: from
    // any other XCloseDisplay waits forever for the display's lock. Close the socket and leave the
    // structure be; it is small, and a dead server is no everyday event.
    ::close(ConnectionNumber(display_));
  } else {
    XCloseDisplay(display_);
  }
  std::lock_guard lock(registry_mutex);
  registry.erase(display_);
}

bool Connection::lost() const {
  std::lock_guard lock(registry_mutex);
  auto it = registry.find(display_);
  return it == registry.end() || it->second;
}

XId Connection::atom(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  const Atom a = XInternAtom(display_, name, False);
  if (a != 0 && !lost()) atoms_.emplace(name, a);
  return a;
}

ErrorTrap::ErrorTrap(Connection& connection) : connection_(connection), outer_(innermost_trap) {
  install_handlers();
  innermost_trap = this;
}

ErrorTrap::~ErrorTrap() {
  innermost_trap = outer_;
}

bool ErrorTrap::record(_XDisplay* display, int code) {
  for (ErrorTrap* trap = innermost_trap; trap; trap = trap->outer_) {
    if (trap->connection_.display() == display) {
      if (trap->error_code_ == 0) trap->error_code_ = code;
      return true;
    }
  }
  return false;
}

bool ErrorTrap::sync_failed() {
  if (connection_.lost()) return true;
  XSync(connection_.display(), False);
  return error_code_ != 0 || connection_.lost();
}

namespace {

struct XFreeDeleter {
  void operator()(unsigned char* p) const {
    if (p) XFree(p);
  }
};

struct Property {
  std::unique_ptr<unsigned char, XFreeDeleter> data;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
};

std::optional<Property> read_property(Connection& c, XId window, const char* name, XId type) {
  if (c.lost()) return std::nullopt;
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // 4 MiB of 32-bit items is far beyond any real client list or title.
  if (XGetWindowProperty(c.display(), window, c.atom(name), 0, 1L << 20, False, type, &p.type, &p.format,
                         &p.items, &after, &data) != Success) {
    return std::nullopt;
  }
  p.data.reset(data);
  if (p.type == 0 || !p.data) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::vector<unsigned long>> read_cardinals(Connection& c, XId window, const char* property,
                                                         XId type) {
  auto p = read_property(c, window, property, type);
  if (!p || p->format != 32) return std::nullopt;
  // Format-32 items come as C longs whatever the word size.
  const auto* items = reinterpret_cast<const unsigned long*>(p->data.get());
  return std::vector<unsigned long>(items, items + p->items);
}

std::optional<std::string> read_text(Connection& c, XId window, const char* property, XId type) {
  auto p = read_property(c, window, property, type);
  if (!p || p->format != 8) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p->data.get()), p->items);
}

}  // namespace velarin::host::x11
