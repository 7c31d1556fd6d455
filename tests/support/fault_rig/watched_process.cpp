#include "watched_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace velarin::faults {

WatchedProcess::WatchedProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2] = {-1, -1}, in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& added : env) replaced = replaced || added.rfind(name, 0) == 0;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input stays open and unread: some children end when their input does.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(in[0]);
  if (pid_ > 0) {
    // The write end stays with us until the child is gone; it is closed in the destructor.
    reader_ = std::thread([this, fd = out[0], keep = in[1]] {
      read_output(fd);
      close(keep);
    });
  } else {
    close(out[0]);
    close(in[1]);
  }
}

WatchedProcess::~WatchedProcess() {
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
  changed_.wait_for(lock, timeout, [&] {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->rfind(prefix, 0) != 0) continue;
      if (!condition(*it)) return false;
      found = *it;
      return true;
    }
    return false;
  });
  return found;
}

void WatchedProcess::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> WatchedProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    usleep(10'000);
  }
}

int WatchedProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!status_) {
    // A stopped child would sleep through the request.
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
  }
  if (auto status = wait_exit(grace)) return *status;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = status;
  return status;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace velarin::faults
