#pragma once
// A reference pipeline run as a child process, for its CPU time. When it does not run, it says why in
// its own words: what it wrote to its error output, its exit status or the signal that ended it.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"

namespace velarin::bench {

struct ReferenceRun {
  double cpu_ms = 0;  // user + system CPU of the child, when it ran
  std::string error;  // empty when it ran and exited with status 0
  bool ok() const { return error.empty(); }
};

inline ReferenceRun run_reference(const std::vector<std::string>& argv) {
  if (argv.empty() || access(argv[0].c_str(), X_OK) != 0)
    return {0, (argv.empty() ? std::string("no program") : argv[0]) + ": " + std::strerror(errno)};
  auto child =
      test::spawn_child(argv, {.output = test::SpawnOptions::Output::errors_piped, .input_pipe = false});
  if (!child) return {0, child.message()};
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = read(child->output, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    said.append(buffer, static_cast<std::size_t>(n));
    if (said.size() > 8192) said.erase(0, said.size() - 8192);  // the end says why
  }
  close(child->output);
  // Its error output closed: it is ending, or closed it and goes on, which is a fault of its own.
  rusage usage{};
  const std::optional<int> ended = test::wait_child(child->pid, std::chrono::seconds(30), &usage);
  ReferenceRun run;
  run.cpu_ms = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
               usage.ru_stime.tv_usec / 1e3;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (const auto last = said.rfind('\n'); last != std::string::npos) said.erase(0, last + 1);
  if (!ended) {
    test::end_child(child->pid, std::chrono::seconds(1));
    run.error = "did not end within 30 s of closing its error output";
  } else if (WIFSIGNALED(*ended)) {
    run.error = std::string("killed by signal ") + std::to_string(WTERMSIG(*ended)) + " (" +
                strsignal(WTERMSIG(*ended)) + ")";
  } else if (WEXITSTATUS(*ended) != 0) {
    run.error = "exit status " + std::to_string(WEXITSTATUS(*ended));
  }
  if (!run.ok() && !said.empty()) run.error += ": " + said;
  return run;
}

}  // namespace velarin::bench
