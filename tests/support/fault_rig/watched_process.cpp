/*
 * Spawns a child and turns its piped output into whole lines that other threads can wait for. The
 * reader thread appends to lines_ under mutex_ and notifies changed_; waiters scan the stored
 * lines again on each wake-up, so a line printed before the wait began still counts. pid_ and
 * status_ are not under that mutex, so signal(), wait_exit() and stop() must not run concurrently.
 */
#include "watched_process.h"

#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace velarin::faults {

WatchedProcess::WatchedProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  auto child = test::spawn_child(
      argv, {.output = test::SpawnOptions::Output::piped_with_errors, .env = std::move(env)});
  // pid_ stays -1 and no reader starts; the other methods check for that.
  if (!child) return;
  pid_ = child->pid;
  // Standard input stays open and unread until the child is gone: some children end when their input does.
  reader_ = std::thread([this, fd = child->output, keep = child->input] {
    read_output(fd);
    close(keep);
  });
}

WatchedProcess::~WatchedProcess() {
  // The child has to end before the join, since the reader returns only when the output closes or
  // fails.
  if (pid_ > 0 && !status_) stop();
  if (reader_.joinable()) reader_.join();
}

void WatchedProcess::read_output(int fd) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mutex_);
      partial_.append(chunk, static_cast<std::size_t>(n));
      // A chunk can end inside a line: "ab\ncd" stores "ab" and keeps "cd" until its newline
      // comes.
      for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
    changed_.notify_all();
  }
  close(fd);
}

std::vector<std::string> WatchedProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t WatchedProcess::line_count() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::string WatchedProcess::output() const {
  std::string all;
  for (const auto& line : lines()) all += line + "\n";
  return all;
}

std::optional<std::string> WatchedProcess::wait_for(std::string_view text, std::chrono::milliseconds timeout,
                                                    std::size_t from) const {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    // A line_count() taken earlier and passed as `from` leaves out older lines.
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) {
        found = lines_[i];
        return true;
      }
    return false;
  });
  return found;
}

std::optional<std::string> WatchedProcess::wait_for_last(
    std::string_view prefix, const std::function<bool(const std::string&)>& condition,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The predicate is checked before any sleep, so a timeout of 0 still judges what is there. It
  // runs with mutex_ held: `condition` must not call back into this object's line methods.
  changed_.wait_for(lock, timeout, [&] {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->rfind(prefix, 0) != 0) continue;
      // Only the newest line with the prefix is judged; older ones that would pass are ignored and
      // the wait goes on.
      if (!condition(*it)) return false;
      found = *it;
      return true;
    }
    return false;
  });
  return found;
}

void WatchedProcess::signal(int sig) const {
  // After the child has been reaped its pid may belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> WatchedProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  status_ = test::wait_child(pid_, timeout);
  return status_;
}

int WatchedProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!status_) status_ = test::end_child(pid_, grace);
  return *status_;
}

}  // namespace velarin::faults
