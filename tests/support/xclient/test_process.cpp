/*
 * Starts and stops the programs that X tests need, and reads their output line by line with time
 * limits. `ChildProcess` wraps one child and its pipes; the test client, the Xvfb server and the
 * openbox window manager are each built on it. The window manager checks connect to whatever
 * DISPLAY names, so `ScopedDisplay` must point it at the wanted server before a `WindowManager` is
 * made. Start-up failures mostly show in the objects' state rather than as exceptions.
 */
#include "test_process.h"

#include "child_process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velarin::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, bool capture_output) {
  auto child = spawn_child(
      argv, {.output = capture_output ? SpawnOptions::Output::piped : SpawnOptions::Output::discarded});
  if (!child) return;
  pid_ = child->pid;
  in_fd_ = child->input;
  out_fd_ = child->output;
}

// The child is ended before its pipes are closed, so it does not run into a closed pipe while
// still working.
ChildProcess::~ChildProcess() {
  stop();
  if (out_fd_ >= 0) close(out_fd_);
  if (in_fd_ >= 0) close(in_fd_);
}

// Returns complete lines, without the newline. Bytes after it stay in `buffer_` for the next call:
// reading "a\nb" returns "a" and keeps "b". As the buffer is looked at first, lines already read
// are still handed out after the output has ended. An empty result means the time ran out or the
// output ended.
std::optional<std::string> ChildProcess::next_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_fd_, POLLIN, 0};
    // Zero is a timeout and a negative value may be an interrupting signal; going round again lets
    // the deadline decide.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(out_fd_, chunk, sizeof chunk);
    // End of output or a read error. Setting the descriptor to -1 makes the next round return
    // empty and keeps the destructor from closing it twice.
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Lines before the match are dropped. One deadline covers the whole search, so a chatty child
// cannot stretch it.
std::optional<std::string> ChildProcess::wait_for_line(const std::string& prefix,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int i = 0; i < 100000; ++i) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = next_line(left);
    if (!line) break;
    if (line->rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

// Here the time limit starts anew for each line: collecting ends once no full line has come for
// `quiet`, or after 10000 lines.
std::vector<std::string> ChildProcess::drain(std::chrono::milliseconds quiet) {
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) {
    auto line = next_line(quiet);
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

void ChildProcess::write_line(const std::string& line) {
  if (in_fd_ < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = write(in_fd_, text.data(), text.size());
}

bool ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return true;
  end_child(pid_, grace);
  // Forgetting the pid makes a second call, such as the destructor's after an explicit stop, do
  // nothing. The system may have given that number to another process by then.
  pid_ = -1;
  return true;
}

TestXClient::TestXClient(std::vector<std::string> args)
    : process_([&] {
        args.insert(args.begin(), VELARIN_TEST_XCLIENT);
        return args;
      }()) {
  // The number follows the 7 characters of "window ". If no such line comes in time, `window_`
  // keeps its initial value.
  if (auto line = process_.wait_for_line("window ")) window_ = std::stoul(line->substr(7));
}

namespace {

// True when the root names a check window whose own property names itself (a live manager).
bool manager_announced() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  auto read_window = [&](Window w) -> Window {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    Window result = 0;
    // Xlib's default handler exits the process on an error, and the root may name a window that is
    // already gone. The handler is global to the process, so the old one is put back below.
    auto handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False, XA_WINDOW,
                           &type, &format, &items, &after, &data) == Success &&
        data && items == 1 && format == 32) {
      // Xlib hands out 32-bit property items as an array of longs, even where a long has 64 bits.
      result = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    // Errors arrive asynchronously; the sync brings them in while the quiet handler is still set.
    XSync(d, False);
    XSetErrorHandler(handler);
    return result;
  };
  const Window check = read_window(DefaultRootWindow(d));
  // A manager that died can leave its property on the root. Its check window is gone then, so the
  // second read gives 0 and the test fails.
  const bool alive = check != 0 && read_window(check) == check;
  XCloseDisplay(d);
  return alive;
}

// A manager announces itself before it handles map requests; one that has framed a probe window does.
bool manager_manages_windows() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
  bool framed = false;
  for (int attempt = 0; attempt < 10 && !framed; ++attempt) {
    // Unmapping first makes each attempt a new map request, as mapping a window that is already
    // mapped has no effect.
    XUnmapWindow(d, probe);
    XMapWindow(d, probe);
    XSync(d, False);
    framed = eventually(
        [&] {
          Window root = 0, parent = 0, *children = nullptr;
          unsigned int count = 0;
          if (!XQueryTree(d, probe, &root, &parent, &children, &count)) return false;
          if (children) XFree(children);
          // A framing manager moves the window into a frame of its own, so the parent is no longer
          // the root.
          return parent != root;
        },
        std::chrono::milliseconds(500));
  }
  XDestroyWindow(d, probe);
  XSync(d, False);
  XCloseDisplay(d);
  // openbox, while starting up, sometimes adopts a client mapped right after this point only later;
  // give it a moment to settle into its event loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return framed;
}

}  // namespace

PrivateXServer::PrivateXServer() {
  int fds[2];
  if (pipe(fds) != 0) return;
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "640x480x24",
                               "-nolisten", "tcp"},
      false);
  // With the parent's write end closed, a server that dies early ends the pipe and wakes the poll,
  // instead of leaving it to wait out its 10 seconds.
  close(fds[1]);
  pollfd fd{fds[0], POLLIN, 0};
  char number[16] = {};
  if (process_->started() && poll(&fd, 1, 10000) > 0 && read(fds[0], number, sizeof number - 1) > 0) {
    // Xvfb picks a free display and writes its number with a newline, so "7\n" becomes ":7".
    display_ = ":" + std::string(number, strcspn(number, "\n"));
  }
  close(fds[0]);
}

WindowManager::WindowManager() : process_({"openbox", "--sm-disable"}, false) {
  // The order matters: probing for a frame makes sense only once a manager has announced itself.
  running_ = process_.started() && eventually(manager_announced, std::chrono::seconds(10)) &&
             manager_manages_windows();
}

WindowManager::~WindowManager() {
  stop();
}

void WindowManager::stop() {
  process_.stop();
  running_ = false;
}

ScopedDisplay::ScopedDisplay(const std::string& display) {
  // `saved_` stays empty when DISPLAY was not set, which lets `restore` unset it again rather than
  // leave it blank.
  if (const char* current = std::getenv("DISPLAY")) saved_ = current;
  setenv("DISPLAY", display.c_str(), 1);
}

// Acts once; later calls leave DISPLAY alone. It puts back the value seen at construction, so
// nested scopes have to be restored in reverse order.
void ScopedDisplay::restore() {
  if (restored_) return;
  restored_ = true;
  if (saved_) {
    setenv("DISPLAY", saved_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace velarin::test
