#pragma once
// Child processes for X tests: the test X client (or any X program) with its stdout read line by line,
// and a window manager started and stopped around a test. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velarin::test {

class ChildProcess {
 public:
  // argv[0] is the program (searched in PATH). Stdout is piped to us, or with `capture_output` false
  // stdout and stderr go to /dev/null.
  explicit ChildProcess(std::vector<std::string> argv, bool capture_output = true);
  ~ChildProcess();  // terminates the child and waits for it (bounded)
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of output, or nullopt after the timeout or at end of output.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Lines up to and including the first one starting with `prefix` are consumed.
  std::optional<std::string> wait_for_line(const std::string& prefix,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Lines that arrive within `quiet` of each other, until none does.
  std::vector<std::string> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  void write_line(const std::string& line);
  // SIGTERM, then SIGKILL after the grace period. Returns true if the child is gone.
  bool stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string buffer_;
};

// The test X client. Arguments as its usage text; window() is its window once it has drawn.
class TestXClient {
 public:
  explicit TestXClient(std::vector<std::string> args);
  bool ready() const { return window_ != 0; }
  unsigned long window() const { return window_; }
  pid_t pid() const { return process_.pid(); }
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  unsigned long window_ = 0;
};

// openbox on the display in DISPLAY, until destroyed. running() once it announces itself on the root.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  bool running() const { return running_; }
  void stop();

 private:
  ChildProcess process_;
  bool running_ = false;
};

// A private X server (Xvfb) of its own, for tests that take the server away. Pointing DISPLAY at it
// is the test's business.
class PrivateXServer {
 public:
  PrivateXServer();
  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  void stop() { process_.reset(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

// Points DISPLAY at another server for its lifetime; the previous value comes back on restore() or at
// the end of scope, so a test that stops early does not leave later ones on a dead server.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& display);
  ~ScopedDisplay() { restore(); }
  ScopedDisplay(const ScopedDisplay&) = delete;
  ScopedDisplay& operator=(const ScopedDisplay&) = delete;
  void restore();

 private:
  std::optional<std::string> saved_;
  bool restored_ = false;
};

// Polls `condition` every 20 ms until it holds or the timeout passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace velarin::test

#include <thread>

template <class F>
bool velarin::test::eventually(F condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
