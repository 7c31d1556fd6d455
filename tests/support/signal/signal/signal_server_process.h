#pragma once
// The real velarin-signal binary, started on 127.0.0.1 with a port the system picks and the test
// certificates; stopped (and, if need be, killed) when the object goes away. Everything the server
// prints is collected, so tests can look at its log.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "signal/test_certificates.h"
#include "velarin/shared/result.h"

namespace velarin::testing {

struct SignalServerOptions {
  // Extra command-line options, e.g. {"--idle-timeout", "2", "--max-failed-joins", "3"}.
  std::vector<std::string> args;
  std::optional<std::filesystem::path> page_dir;
};

class SignalServerProcess {
 public:
  // Waits (up to 10 s) until the server listens; the error carries what it printed.
  static Result<std::unique_ptr<SignalServerProcess>> start(SignalServerOptions options = {});
  ~SignalServerProcess();
  SignalServerProcess(const SignalServerProcess&) = delete;
  SignalServerProcess& operator=(const SignalServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const;  // wss://localhost:PORT/ws
  const TestCertificates& certificates() const { return test_certificates(); }

  // Everything printed so far (standard output and error).
  std::string output() const;
  // True once `text` has appeared in the output.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout) const;
  bool running();
  // Asks the server to stop (SIGTERM) and returns its exit status, or -1 when it had to be killed.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  SignalServerProcess() = default;
  void collect_output(int fd);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string output_;
};

// Path of the velarin-signal binary this build made.
std::filesystem::path signal_server_binary();

}  // namespace velarin::testing
