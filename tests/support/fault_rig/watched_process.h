#pragma once
// A child process whose output (standard output and error together) is read on a thread of its own
// as it comes, so a chatty child never blocks on a full pipe, and whose exit status is kept. Every
// wait is bounded; the destructor ends the child (SIGTERM, then SIGKILL) if it still runs.

#include <sys/types.h>

#include "child_process.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velarin::faults {

class WatchedProcess {
 public:
  // argv[0] is searched in PATH; `env` entries ("NAME=value") are added to this process's environment.
  WatchedProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~WatchedProcess();
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::vector<std::string> lines() const;
  std::string output() const;  // every line so far, one per line, for failure messages
  // The first line (from `from` on) containing `text`, once it has been printed.
  std::optional<std::string> wait_for(std::string_view text, std::chrono::milliseconds timeout,
                                      std::size_t from = 0) const;
  // The last line starting with `prefix` that satisfies `condition`, once one has been printed.
  std::optional<std::string> wait_for_last(std::string_view prefix,
                                           const std::function<bool(const std::string&)>& condition,
                                           std::chrono::milliseconds timeout) const;
  std::size_t line_count() const;

  void signal(int sig) const;
  // The raw wait status once the child has ended, or nothing if it still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; returns the wait status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
};

using test::describe_status;

}  // namespace velarin::faults
