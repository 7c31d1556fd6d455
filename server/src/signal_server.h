#pragma once
// The whole server: the listener, which hands each connection to one of the event loops in turn, the
// loops themselves (one per core by default; see server_loop.h), health and metrics over every loop,
// and orderly shutdown. Password checks run on a small pool of their own.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "instance_mesh.h"
#include "join_limiter.h"
#include "loop_places.h"
#include "options.h"
#include "page_files.h"
#include "password_pool.h"
#include "relay_credentials.h"
#include "server_loop.h"
#include "velarin/shared/result.h"

namespace velarin::signal {

class SignalServer {
 public:
  // `io` is the first loop's; the caller runs it. The others get threads of their own at start().
  static Result<std::unique_ptr<SignalServer>> create(boost::asio::io_context& io,
                                                      const ServerOptions& options);
  ~SignalServer();

  boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
  // The operator's /healthz and /metrics address, when --metrics-listen was given.
  std::optional<boost::asio::ip::tcp::endpoint> metrics_endpoint() const;
  std::size_t loop_count() const { return loops_.size(); }
  void start();
  // Tells every participant, closes them, and lets every loop run out of work.
  void stop();
  // Loads the certificate and key files again for the connections accepted from now on; those already
  // open keep theirs. On failure the pair in use stays and the reason is logged.
  void reload_certificate();

 private:
  SignalServer(boost::asio::io_context& io, const ServerOptions& options,
               std::shared_ptr<boost::asio::ssl::context> tls, std::optional<PageFiles> page,
               std::optional<RelayCredentials> relay);
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> metrics_loop();
  boost::asio::awaitable<std::string> metrics_text();
  ServerLoop& first_loop() { return *loops_.front(); }

  boost::asio::io_context& io_;
  SignalLimits limits_;
  std::filesystem::path cert_file_;
  std::filesystem::path key_file_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::optional<PageFiles> page_;
  PasswordPool passwords_;
  std::optional<RelayCredentials> relay_;
  JoinLimiter join_limiter_;
  LoopDirectory directory_;
  std::vector<LoopAddress> addresses_;
  std::vector<std::unique_ptr<ServerLoop>> loops_;
  std::unique_ptr<InstanceMesh> mesh_;  // with --redis, beside the one loop
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::acceptor metrics_acceptor_;
  std::size_t open_metrics_connections_ = 0;
  std::size_t next_loop_ = 0;
  // Accepted TCP connections over every loop; each loop ends its own.
  std::atomic<std::size_t> open_connections_{0};
  bool stopping_ = false;
};

}  // namespace velarin::signal
