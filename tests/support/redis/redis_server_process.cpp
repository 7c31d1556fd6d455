/*
 * Runs a redis-server child and talks to it through redis-cli. start picks a port and calls
 * launch, which spawns the server and sends PING until it answers; a failed attempt is repeated
 * with another port. A positive pid_ means a child that still has to be ended, so each path that
 * reaps it sets -1. port_ outlives stop, which is what lets restart come back at the same address.
 */
#include "redis/redis_server_process.h"

#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "child_process.h"

namespace velarin::testing {
namespace {

// A port nobody listens on now; redis-server cannot be asked to pick one itself and report it.
std::uint16_t free_port() {
  // Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The port is
  // free again after close, so another process may take it before redis-server does; start covers
  // that with its retries. Returns 0 on failure.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace

Result<std::unique_ptr<RedisServerProcess>> RedisServerProcess::start() {
  std::unique_ptr<RedisServerProcess> redis(new RedisServerProcess());
  std::string last_error = "no free port";
  for (int attempt = 0; attempt < 5; ++attempt) {
    redis->port_ = free_port();
    if (redis->port_ == 0) continue;
    auto launched = redis->launch();
    if (launched) return redis;
    last_error = launched.message();
  }
  return make_error("redis-server did not start: " + last_error);
}

Status RedisServerProcess::launch() {
  // "--daemonize no" keeps the server in the spawned process, so pid_ is the server's own pid.
  const std::vector<std::string> argv = {
      "redis-server", "--bind", "127.0.0.1",   "--port", std::to_string(port_), "--save", "",
      "--appendonly", "no",     "--daemonize", "no",     "--protected-mode",    "yes",    "--loglevel",
      "warning",      "--dir",  "/tmp"};
  auto child = test::spawn_child(
      argv,
      {.output = test::SpawnOptions::Output::discarded, .input_pipe = false, .dies_with_starter = true});
  if (!child) return child.error();
  pid_ = child->pid;
  // Bounded: 100 tries, 100 ms apart.
  for (int i = 0; i < 100; ++i) {
    if (auto pong = cli({"PING"}); pong && *pong == "PONG") return {};
    // Serves as the pause between tries and as the check for an early exit. A status here means
    // the child is reaped, so pid_ is cleared before anyone could signal that number again.
    if (test::wait_child(pid_, std::chrono::milliseconds(100))) {
      pid_ = -1;
      return make_error("redis-server exited at once on port " + std::to_string(port_));
    }
  }
  // Leaves no child behind, so the next attempt in start can overwrite pid_.
  stop();
  return make_error("redis-server did not answer PING on port " + std::to_string(port_));
}

void RedisServerProcess::stop() {
  if (pid_ > 0) test::end_child(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

Status RedisServerProcess::restart() {
  // launch overwrites pid_, so the old server must be ended first; it also has to give up the
  // port.
  stop();
  return launch();
}

// Starts a new redis-cli for each call, limited to 5 s. The arguments go straight into argv
// without a shell, so spaces and quotes need no escaping. launch relies on the trimming: "PONG\n"
// becomes "PONG".
Result<std::string> RedisServerProcess::cli(std::vector<std::string> args) const {
  std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = test::run_to_end(argv, std::chrono::seconds(5));
  if (!out) return out.error();
  std::string text = *out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

RedisServerProcess::~RedisServerProcess() {
  stop();
}

}  // namespace velarin::testing
