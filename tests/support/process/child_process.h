#pragma once
// Starting and ending the child processes of tests and benchmarks: the test X client, a window manager,
// velarin-signal, a private sound server, a script, a reference pipeline. One way for all, so every child
// is started with the same care (descriptors closed on exec, no signal blocked and SIGPIPE at its
// default whatever the starter did, the test's own environment unless told otherwise) and every wait
// for one to end is bounded.

#include <velarin/shared/result.h>

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velarin::test {

struct SpawnOptions {
  enum class Output {
    piped,              // standard output to a pipe we read; errors stay the test's
    piped_with_errors,  // standard output and error to one pipe
    errors_piped,       // standard error to a pipe we read, standard output to /dev/null
    discarded,          // both to /dev/null: a child that outlives a crashed test holds no pipe of the runner
    inherited,          // both the test's own
  };
  Output output = Output::piped;
  // A pipe to the child's standard input, kept open (some children end when their input does). Without
  // one the child reads /dev/null, never the test's own input.
  bool input_pipe = true;
  // "NAME=value": set in the child's environment, replacing the test's own value of NAME.
  std::vector<std::string> env = {};
  // Names left out of the child's environment.
  std::vector<std::string> unset = {};
  // The child is killed when the thread that started it ends (a crashed test leaves no server behind).
  // Only for children started from a thread that lives as long as they do.
  bool dies_with_starter = false;
};

// Ours to close: the pipes' ends on this side, or -1.
struct SpawnedChild {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

// argv[0] is searched in PATH. Fails with a text naming the program.
Result<SpawnedChild> spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// The raw wait status once the child has ended, or nothing if it still runs after `timeout`. With
// `usage`, what the child used (its CPU time) is written there.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout, rusage* usage = nullptr);

// SIGCONT (a stopped child would sleep through the request) and SIGTERM, then SIGKILL after `grace`;
// returns the wait status.
int end_child(pid_t pid, std::chrono::milliseconds grace);

// Runs the program to its end (at most `limit`, then it is killed) and returns what it printed on
// standard output and error; fails with that text when it did not exit 0.
Result<std::string> run_to_end(const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit = std::chrono::seconds(60));

// "exited 0", "exited 1", "killed by signal 11": for messages about a wait status.
std::string describe_status(int status);

}  // namespace velarin::test
