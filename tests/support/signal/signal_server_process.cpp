/*
 * Runs the signal server as a child process and gathers its output on a reader thread. start
 * spawns it, hands the pipe to collect_output and waits until the output shows the listening port
 * or the stream ends. output_ is shared between the reader and the callers under mutex_, with
 * changed_ announcing each addition. running and stop both may reap the child; whichever does so
 * records the result in exit_status_, and the pid is not signalled after that.
 */
#include "signal/signal_server_process.h"

#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <regex>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velarin::testing {

std::filesystem::path signal_server_binary() {
  return VELARIN_SIGNAL_BINARY;
}

Result<std::unique_ptr<SignalServerProcess>> SignalServerProcess::start(SignalServerOptions options) {
  const TestCertificates& certs = test_certificates();
  std::vector<std::string> args = {
      signal_server_binary().string(), "--listen", "127.0.0.1:0",          "--cert",
      certs.cert_file.string(),        "--key",    certs.key_file.string()};
  if (options.page_dir) {
    args.push_back("--page-dir");
    args.push_back(options.page_dir->string());
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  auto child = test::spawn_child(args, {.output = test::SpawnOptions::Output::piped_with_errors,
                                        .input_pipe = false,
                                        .dies_with_starter = true});
  if (!child) return child.error();

  std::unique_ptr<SignalServerProcess> server(new SignalServerProcess());
  server->pid_ = child->pid;
  // The thread keeps a plain pointer to the object. That holds because the object sits on the
  // heap, cannot be copied or moved, and joins the thread in stop before it goes away.
  server->reader_ = std::thread([s = server.get(), fd = child->output] { s->collect_output(fd); });

  static const std::regex kListening(R"(Listening on 127\.0\.0\.1:(\d+))");
  std::smatch match;
  // Held until the port is read: `match` stores iterators into output_, which an append by the
  // reader could invalidate.
  std::unique_lock lock(server->mutex_);
  // Ends early when the reader marks the end of output, so a server that exits at once does not
  // cost the full 10 s. In that case `match` is empty.
  const bool listening = server->changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    return std::regex_search(server->output_, match, kListening) ||
           server->output_.find('\x04') != std::string::npos;
  });
  if (!listening || match.empty()) {
    std::string printed = server->output_;
    // stop joins the reader, which needs this mutex to finish; keeping the lock would deadlock.
    lock.unlock();
    server->stop(std::chrono::milliseconds(500));
    return make_error("velarin-signal did not start: " + printed);
  }
  server->port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
  return server;
}

void SignalServerProcess::collect_output(int fd) {
  char buffer[4096];
  for (;;) {
    // Reads without the lock, so callers can look at the output while the server is silent.
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      output_.push_back('\x04');  // end of output: no more waiting
      changed_.notify_all();
      break;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

std::string SignalServerProcess::url() const {
  return "wss://localhost:" + std::to_string(port_) + "/ws";
}

std::string SignalServerProcess::output() const {
  std::lock_guard lock(mutex_);
  std::string text = output_;
  // The end marker is the reader's own addition, not something the server printed.
  if (!text.empty() && text.back() == '\x04') text.pop_back();
  return text;
}

bool SignalServerProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Searches the whole output each time, so text printed before the call counts and text split
  // over two reads is still found.
  return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
}

bool SignalServerProcess::running() {
  if (exit_status_ || pid_ < 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // waitpid has reaped the child, so the result must be kept: stop sees it and does not signal a
    // pid the system may have given away.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

// The child is ended before the join because the reader finishes only when the pipe's write end
// closes. An exit with code 3 returns 3, a death by signal returns -1, and a repeated call returns
// the stored value.
int SignalServerProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ > 0 && !exit_status_) {
    const int status = test::end_child(pid_, grace);
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (reader_.joinable()) reader_.join();
  return exit_status_.value_or(-1);
}

SignalServerProcess::~SignalServerProcess() {
  stop();
}

}  // namespace velarin::testing
