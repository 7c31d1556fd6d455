#pragma once
// A TCP forwarder on loopback, run by the test process on a thread of its own: every connection to
// 127.0.0.1:port() is carried to 127.0.0.1:<target>, byte for byte. cut() resets every connection
// through it at once (SO_LINGER 0, so both ends see a reset, never an orderly end) and resets each
// new one as it comes until restore(): to both programs, the network between them is gone.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace velarin::testing {

class TcpForwarder {
 public:
  explicit TcpForwarder(std::uint16_t target_port);
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  std::uint16_t port() const { return port_; }
  // Both return once done.
  void cut();
  void restore();
  // Connections forwarded so far (not those reset while cut).
  std::size_t forwarded() const { return forwarded_; }

 private:
  struct Link;
  void accept();
  void run_sync(std::function<void()> action);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::uint16_t target_port_;
  bool cut_ = false;  // touched on the forwarder's thread only
  std::set<std::shared_ptr<Link>> links_;
  std::atomic<std::size_t> forwarded_{0};
  std::thread thread_;
};

}  // namespace velarin::testing
