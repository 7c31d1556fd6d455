#include "signal_server.h"

#include <chrono>
#include <exception>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection.h"
#include "velarin/shared/password.h"

namespace velarin::signal {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

bool PoolPasswordChecker::check(std::string password, std::string encoded_hash,
                                std::function<void(bool)> done) {
  if (pending_ >= max_pending_) return false;
  ++pending_;
  asio::post(pool_, [this, password = std::move(password), encoded_hash = std::move(encoded_hash),
                     done = std::move(done)]() mutable {
    const bool ok = verify_session_password(password, encoded_hash);
    asio::post(home_, [this, done = std::move(done), ok] {
      --pending_;
      done(ok);
    });
  });
  return true;
}

Result<std::unique_ptr<SignalServer>> SignalServer::create(asio::io_context& io,
                                                           const ServerOptions& options) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                  ec);
  tls.use_certificate_chain_file(options.cert_file.string(), ec);
  if (ec)
    return make_error(
        fmt::format("Cannot load certificate {}: {}", options.cert_file.string(), ec.message()));
  tls.use_private_key_file(options.key_file.string(), asio::ssl::context::pem, ec);
  if (ec) return make_error(fmt::format("Cannot load key {}: {}", options.key_file.string(), ec.message()));

  std::optional<PageFiles> page;
  if (options.page_dir) {
    page = PageFiles::open(*options.page_dir);
    if (!page) return make_error(fmt::format("Page directory {} does not exist", options.page_dir->string()));
  }

  std::unique_ptr<SignalServer> server(new SignalServer(io, options, std::move(tls), std::move(page)));
  const auto address = asio::ip::make_address(options.listen_host, ec);
  if (ec) return make_error(fmt::format("Cannot listen on {}: not an IP address", options.listen_host));
  tcp::endpoint endpoint(address, options.listen_port);
  auto& acceptor = server->acceptor_;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return make_error(
        fmt::format("Cannot listen on {}:{}: {}", options.listen_host, options.listen_port, ec.message()));
  return server;
}

SignalServer::SignalServer(asio::io_context& io, const ServerOptions& options, asio::ssl::context tls,
                           std::optional<PageFiles> page)
    : io_(io),
      limits_(options.limits),
      tls_(std::move(tls)),
      page_(std::move(page)),
      passwords_(io.get_executor(), options.limits.max_password_checks),
      registry_(limits_, passwords_),
      acceptor_(io),
      sweep_timer_(io) {}

namespace {
void log_failure(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("{} failed: {}", what, ex.what());
  }
}
}  // namespace

void SignalServer::start() {
  asio::co_spawn(io_, accept_loop(), [](std::exception_ptr e) { log_failure("Listener", e); });
  asio::co_spawn(io_, sweep_loop(), [](std::exception_ptr e) { log_failure("Session sweep", e); });
}

asio::awaitable<void> SignalServer::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_) co_return;
    if (ec) {
      // Out of descriptors and the like: back off briefly rather than spin.
      spdlog::warn("Accepting a connection failed: {}", ec.message());
      asio::steady_timer pause(io_, 100ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (open_connections_ >= limits_.max_connections) {
      spdlog::warn("Refusing a connection: {} connections are open", open_connections_);
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    ++open_connections_;
    ConnectionContext context{tls_, registry_, limits_, page_};
    asio::co_spawn(io_, serve_connection(std::move(socket), context), [this](std::exception_ptr e) {
      --open_connections_;
      log_failure("Connection", e);
    });
  }
}

asio::awaitable<void> SignalServer::sweep_loop() {
  while (!stopping_) {
    sweep_timer_.expires_after(250ms);
    boost::system::error_code ec;
    co_await sweep_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_) co_return;
    registry_.expire_sessions(SessionRegistry::Clock::now());
  }
}

void SignalServer::stop() {
  if (stopping_) return;
  stopping_ = true;
  spdlog::info("Shutting down");
  boost::system::error_code ec;
  acceptor_.close(ec);
  sweep_timer_.cancel();
  registry_.shutdown();
  // Give the goodbyes a moment to leave, then stop whatever still hangs on.
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        asio::steady_timer wait(io_);
        for (int i = 0; i < 40 && open_connections_ > 0; ++i) {
          wait.expires_after(50ms);
          co_await wait.async_wait(asio::use_awaitable);
        }
        io_.stop();
      },
      asio::detached);
}

}  // namespace velarin::signal
