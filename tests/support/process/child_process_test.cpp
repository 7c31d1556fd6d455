// What a child gets from the test that starts it: no blocked signal, SIGPIPE at its default, an empty
// input, and the pipes it was asked for; and what the wait tells of it.

#include "child_process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace velarin::test {
namespace {

using namespace std::chrono_literals;

// What the child wrote to the pipe until it closed it (at most 10 s).
std::string read_all(int fd) {
  std::string out;
  char chunk[256];
  for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// The test's own signal state, as a test or library may leave it, restored at the end.
struct BlockedTermIgnoredPipe {
  sigset_t before;
  struct sigaction pipe_before {};
  BlockedTermIgnoredPipe() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &before);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &pipe_before);
  }
  ~BlockedTermIgnoredPipe() {
    sigaction(SIGPIPE, &pipe_before, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
};

TEST(ChildProcess, ErrorsPipedGivesTheErrorsAloneAndAnEmptyInput) {
  for (const bool dies_with_starter : {false, true}) {
    SCOPED_TRACE(dies_with_starter ? "forked" : "spawned");
    auto child = spawn_child({"sh", "-c",
                              "echo out; echo err >&2; if read line; then echo \"read $line\" >&2; "
                              "else echo 'no input' >&2; fi"},
                             {.output = SpawnOptions::Output::errors_piped,
                              .input_pipe = false,
                              .dies_with_starter = dies_with_starter});
    ASSERT_TRUE(child) << child.message();
    EXPECT_EQ(child->input, -1);
    EXPECT_EQ(read_all(child->output), "err\nno input\n");
    const auto status = wait_child(child->pid, 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(describe_status(*status), "exited 0");
  }
}

TEST(ChildProcess, WhatTheStarterBlocksOrIgnoresDoesNotReachTheChild) {
  BlockedTermIgnoredPipe starter;
  for (const bool dies_with_starter : {false, true}) {
    SCOPED_TRACE(dies_with_starter ? "forked" : "spawned");
    // An ignored SIGPIPE would let `yes` see a broken pipe and say so on its error output.
    auto piped =
        spawn_child({"sh", "-c", "yes | head -c 1 >/dev/null"}, {.output = SpawnOptions::Output::errors_piped,
                                                                 .input_pipe = false,
                                                                 .dies_with_starter = dies_with_starter});
    ASSERT_TRUE(piped) << piped.message();
    EXPECT_EQ(read_all(piped->output), "");
    ASSERT_TRUE(wait_child(piped->pid, 10s));

    auto sleeper = spawn_child({"sleep", "30"}, {.output = SpawnOptions::Output::discarded,
                                                 .input_pipe = false,
                                                 .dies_with_starter = dies_with_starter});
    ASSERT_TRUE(sleeper) << sleeper.message();
    kill(sleeper->pid, SIGTERM);
    const auto status = wait_child(sleeper->pid, 5s);
    if (!status) end_child(sleeper->pid, 0ms);
    ASSERT_TRUE(status) << "SIGTERM stayed blocked in the child";
    EXPECT_EQ(describe_status(*status), "killed by signal 15");
  }
}

TEST(ChildProcess, TheWaitTellsTheCpuTimeTheChildUsed) {
  auto child = spawn_child({"sh", "-c", "i=0; while [ $i -lt 100000 ]; do i=$((i + 1)); done"},
                           {.output = SpawnOptions::Output::discarded, .input_pipe = false});
  ASSERT_TRUE(child) << child.message();
  rusage usage{};
  const auto status = wait_child(child->pid, 60s, &usage);
  if (!status) end_child(child->pid, 0ms);
  ASSERT_TRUE(status);
  const double cpu_ms = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
                        usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
  EXPECT_GT(cpu_ms, 10.0) << "a hundred thousand shell steps take CPU time";
}

}  // namespace
}  // namespace velarin::test
