/*
 * Starts child processes, waits for them with a time limit and ends them. spawn_child prepares
 * pipes, arguments and environment, then takes one of two routes: fork and execve when the child
 * must die with its starter, posix_spawnp otherwise; both give the child the same streams and
 * signal state. The pid it returns goes to wait_child, which polls, or to end_child, which
 * escalates from SIGTERM to SIGKILL. A pid must not be used again once either has reported its
 * status, because the child is then reaped. run_to_end chains these steps and returns the
 * collected output.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace velarin::test {
namespace {

std::string name_of(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// Starts from the test's variables, drops those named in `env` or `unset`, then appends `env`.
// With env {"LANG=C"}, an inherited "LANG=de_DE" is dropped and "LANG=C" comes last. A name in
// both lists ends up set, since `unset` filters just the inherited entries.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = name_of(entry);
    bool dropped = false;
    for (const auto& set : options.env) dropped = dropped || name_of(set) == name;
    for (const auto& unset : options.unset) dropped = dropped || unset == name;
    if (!dropped) out.push_back(entry);
  }
  out.insert(out.end(), options.env.begin(), options.env.end());
  return out;
}

// The pointers lead into the given strings, so these must stay alive and unchanged until exec has
// used them. The closing nullptr is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The program as exec would find it: a forked child must not search PATH itself.
std::string resolved(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // With "/usr/bin:/bin" (13 characters) the first pass takes positions 0 to 8, the second 9 to
  // 13, and start = 14 ends the loop. The `<=` lets a trailing colon yield one last empty entry,
  // which like any empty entry means the current directory.
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return program;
}

// Owns both ends of a pipe. -1 marks an end that is closed or handed over, so closing twice does
// nothing and an early return leaks no descriptor.
struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_read() {
    if (read >= 0) close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) close(write);
    write = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
};

}  // namespace

Result<SpawnedChild> spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return make_error("No program to start");
  using Output = SpawnOptions::Output;
  const bool errors_only = options.output == Output::errors_piped;
  const bool piped = options.output == Output::piped || options.output == Output::piped_with_errors;
  Pipe in, out;
  if (options.input_pipe && !in.open()) return make_error("Cannot make a pipe for " + argv[0]);
  if ((piped || errors_only) && !out.open()) return make_error("Cannot make a pipe for " + argv[0]);

  // Built before any fork: the child of a threaded process may not allocate memory. The copies are
  // needed because exec takes pointers to non-const characters.
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = child_environment(options);
  std::vector<char*> argp = pointers(args), envp = pointers(environment);
  pid_t pid = -1;

  if (options.dies_with_starter) {
    const std::string program = resolved(argv[0]);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Taken before the fork, so the child can tell whether its parent is still the same process.
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the starter ended before prctl took effect, no death signal will come any more; the
      // changed parent pid reveals it and the child leaves.
      if (getppid() != parent) _exit(127);
      // The signal mask and ignored signals both survive exec, so they are reset here by hand.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      dup2(in.read >= 0 ? in.read : null_fd, STDIN_FILENO);
      if (piped) dup2(out.write, STDOUT_FILENO);
      if (options.output == Output::piped_with_errors || errors_only) dup2(out.write, STDERR_FILENO);
      if (options.output == Output::discarded || errors_only) dup2(null_fd, STDOUT_FILENO);
      if (options.output == Output::discarded) dup2(null_fd, STDERR_FILENO);
      // Returns only on failure. The parent has already been told of success by then, so a program
      // that cannot be run shows up here as exit code 127 from the wait, not as an error from
      // spawn_child.
      execve(program.c_str(), argp.data(), envp.data());
      _exit(127);
    }
    if (null_fd >= 0) close(null_fd);
    if (pid < 0) return make_error("Cannot start " + argv[0] + ": " + std::strerror(errno));
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in.read >= 0)
      posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    else
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (piped) posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    if (options.output == Output::piped_with_errors || errors_only)
      posix_spawn_file_actions_adddup2(&actions, out.write, STDERR_FILENO);
    if (options.output == Output::discarded || errors_only)
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (options.output == Output::discarded)
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, pipe_signal;
    sigemptyset(&none);
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
    // The mask and the default set above take effect only because these flags name them.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Returns the error number itself instead of setting errno, hence strerror(failed) below.
    const int failed = posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return make_error("Cannot start " + argv[0] + ": " + std::strerror(failed));
  }

  SpawnedChild child;
  child.pid = pid;
  // Moves the test's ends out of the Pipe objects, leaving -1 behind. Their destructors then close
  // just the child's ends; if out.write stayed open here, reading the output would never reach its
  // end.
  std::swap(child.input, in.write);
  std::swap(child.output, out.read);
  return child;
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout, rusage* usage) {
  // Zero and negative pids mean a group or any child to wait4, which could reap somebody else's
  // child.
  if (pid <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = wait4(pid, &status, WNOHANG, usage);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;  // not ours, or already waited for
    // Checked after wait4, so a timeout of 0 still makes one check and reports a child that has
    // already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int end_child(pid_t pid, std::chrono::milliseconds grace) {
  // kill with 0 or -1 would signal the test's own process group or every process it may signal.
  if (pid <= 0) return -1;
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  if (auto status = wait_child(pid, grace)) return *status;
  kill(pid, SIGKILL);
  // Stays -1 if waitpid fails for a reason other than an interruption; WIFEXITED is false for that
  // value.
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

Result<std::string> run_to_end(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto child = spawn_child(argv, {.output = SpawnOptions::Output::piped_with_errors, .input_pipe = false});
  if (!child) return child.error();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string printed;
  char chunk[4096];
  for (;;) {
    // Worked out anew each round, so a child that keeps printing cannot stretch the limit. It is
    // rounded down to whole milliseconds, and stopping at 0 or less keeps a negative value from
    // poll, which would wait without end.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{child->output, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = read(child->output, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    printed.append(chunk, static_cast<std::size_t>(n));
  }
  close(child->output);
  const bool in_time = std::chrono::steady_clock::now() < deadline;
  // When time has run out the grace is 0: end_child looks once, then sends SIGKILL.
  const int status = end_child(child->pid, in_time ? limit : std::chrono::milliseconds(0));
  if (!in_time) return make_error(argv[0] + " did not end in time: " + printed);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return make_error(argv[0] + " " + describe_status(status) + ": " + printed);
  return printed;
}

// On Linux a raw status of 256 gives "exited 1" and 15 gives "killed by signal 15".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace velarin::test
