#pragma once
// A reference pipeline run as a child process, for its CPU time. When it does not run, it says why in
// its own words: what it wrote to its error output, its exit status or the signal that ended it.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace velarin::bench {

struct ReferenceRun {
  double cpu_ms = 0;  // user + system CPU of the child, when it ran
  std::string error;  // empty when it ran and exited with status 0
  bool ok() const { return error.empty(); }
};

inline ReferenceRun run_reference(const std::vector<std::string>& argv) {
  if (argv.empty() || access(argv[0].c_str(), X_OK) != 0)
    return {0, (argv.empty() ? std::string("no program") : argv[0]) + ": " + std::strerror(errno)};
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return {0, std::string("pipe: ") + std::strerror(errno)};
  std::fflush(stdout);  // else the child's copy of unwritten output is printed twice
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    return {0, std::string("fork: ") + std::strerror(errno)};
  }
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // What the parent blocks or ignores must not reach the reference.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(pipe_ends[1], STDERR_FILENO);
    execv(args[0], args.data());
    const std::string failed = std::string("exec: ") + std::strerror(errno) + "\n";
    (void)!write(STDERR_FILENO, failed.data(), failed.size());
    _exit(127);
  }
  close(pipe_ends[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    said.append(buffer, static_cast<std::size_t>(n));
    if (said.size() > 8192) said.erase(0, said.size() - 8192);  // the end says why
  }
  close(pipe_ends[0]);
  int status = 0;
  rusage usage{};
  pid_t waited;
  while ((waited = wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  ReferenceRun run;
  run.cpu_ms = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
               usage.ru_stime.tv_usec / 1e3;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (const auto last = said.rfind('\n'); last != std::string::npos) said.erase(0, last + 1);
  if (waited != pid) {
    run.error = std::string("wait: ") + std::strerror(errno);
  } else if (WIFSIGNALED(status)) {
    run.error = std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                strsignal(WTERMSIG(status)) + ")";
  } else if (WEXITSTATUS(status) != 0) {
    run.error = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (!run.ok() && !said.empty()) run.error += ": " + said;
  return run;
}

}  // namespace velarin::bench
