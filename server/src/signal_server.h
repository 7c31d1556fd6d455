#pragma once
// The whole server on one io_context thread: the listener, the session registry, the expiry sweep and
// orderly shutdown. Password checks run on a small pool of their own.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "instance_mesh.h"
#include "options.h"
#include "page_files.h"
#include "password_checker.h"
#include "relay_credentials.h"
#include "server_metrics.h"
#include "session_registry.h"
#include "velarin/shared/result.h"

namespace velarin::signal {

class PoolPasswordChecker : public PasswordChecker {
 public:
  // `max_pending` counts checks running and waiting.
  PoolPasswordChecker(boost::asio::any_io_executor home, std::size_t max_pending)
      : home_(std::move(home)), max_pending_(max_pending) {}
  ~PoolPasswordChecker() override { pool_.join(); }
  bool check(std::string password, std::string encoded_hash, std::function<void(bool)> done) override;
  std::size_t pending() const { return pending_; }

 private:
  boost::asio::any_io_executor home_;
  std::size_t max_pending_;
  std::size_t pending_ = 0;  // touched on the home executor only
  boost::asio::thread_pool pool_{2};
};

class SignalServer {
 public:
  static Result<std::unique_ptr<SignalServer>> create(boost::asio::io_context& io,
                                                      const ServerOptions& options);

  boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
  // The operator's /healthz and /metrics address, when --metrics-listen was given.
  std::optional<boost::asio::ip::tcp::endpoint> metrics_endpoint() const;
  void start();
  // Tells every participant, closes them, and lets the io_context run out of work.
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
  boost::asio::awaitable<void> sweep_loop();
  std::string metrics_text() const;

  boost::asio::io_context& io_;
  SignalLimits limits_;
  std::filesystem::path cert_file_;
  std::filesystem::path key_file_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::optional<PageFiles> page_;
  ServerMetrics metrics_;
  PoolPasswordChecker passwords_;
  std::optional<RelayCredentials> relay_;
  SessionRegistry registry_;
  std::unique_ptr<InstanceMesh> mesh_;  // with --redis
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::acceptor metrics_acceptor_;
  std::size_t open_metrics_connections_ = 0;
  boost::asio::steady_timer sweep_timer_;
  std::size_t open_connections_ = 0;
  bool stopping_ = false;
};

}  // namespace velarin::signal
