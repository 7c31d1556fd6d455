#pragma once
// One connection to the X server, used by one thread at a time (the owner keeps it behind a lock).
// X errors never end the process: they are collected by ErrorTrap, and a lost server marks the
// connection lost instead of exiting. A lost connection makes no more calls into Xlib, not even to
// close it (see the destructor).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct _XDisplay;

namespace velarin::host::x11 {

using XId = unsigned long;  // Window, Pixmap, Atom

class Connection {
 public:
  // Opens the display named by DISPLAY; nullptr when it cannot be opened.
  static std::unique_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  _XDisplay* display() const { return display_; }
  XId root() const { return root_; }
  // The server went away; every later call on this connection fails. Open a new one.
  bool lost() const;
  XId atom(const char* name);

 private:
  explicit Connection(_XDisplay* display);
  _XDisplay* display_;
  XId root_;
  std::unordered_map<std::string, XId> atoms_;
};

// Collects the X errors caused on one connection by the calling thread while it lives.
class ErrorTrap {
 public:
  explicit ErrorTrap(Connection& connection);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Round-trips to the server and tells whether any request so far failed (or the server is gone).
  bool sync_failed();
  int error_code() const { return error_code_; }

  // Called by our error handler: records the error on the innermost trap of this thread for that
  // connection; false when no trap waits for it.
  static bool record(_XDisplay* display, int code);

 private:
  Connection& connection_;
  ErrorTrap* outer_;
  int error_code_ = 0;
};

// Property readers; nullopt when the property is missing, of another type or the window is gone.
std::optional<std::vector<unsigned long>> read_cardinals(Connection& c, XId window, const char* property,
                                                         XId type);
std::optional<std::string> read_text(Connection& c, XId window, const char* property, XId type);

}  // namespace velarin::host::x11
