#pragma once
// Debian's redis-server as a child of the test: loopback only, a free port, nothing written to disk.
// Stopping and starting it again keeps its port, so servers pointed at it can find it again (empty).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "velarin/shared/result.h"

namespace velarin::testing {

class RedisServerProcess {
 public:
  // Waits (up to 10 s) until it answers PING.
  static Result<std::unique_ptr<RedisServerProcess>> start();
  ~RedisServerProcess();
  RedisServerProcess(const RedisServerProcess&) = delete;
  RedisServerProcess& operator=(const RedisServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void stop();
  // On the same port as before.
  Status restart();
  // One command through redis-cli, its output trimmed; e.g. {"GET", "key"}.
  Result<std::string> cli(std::vector<std::string> args) const;

 private:
  RedisServerProcess() = default;
  Status launch();

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velarin::testing
