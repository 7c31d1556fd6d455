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
#include "metrics_endpoint.h"
#include "tls_context.h"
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

namespace {

Status open_acceptor(tcp::acceptor& acceptor, const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return make_error(fmt::format("Cannot listen on {}: not an IP address", host));
  tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_error(fmt::format("Cannot listen on {}:{}: {}", host, port, ec.message()));
  return {};
}

}  // namespace

Result<std::unique_ptr<SignalServer>> SignalServer::create(asio::io_context& io,
                                                           const ServerOptions& options) {
  auto tls = load_tls_context(options.cert_file, options.key_file);
  if (!tls) return tls.error();

  std::optional<PageFiles> page;
  if (options.page_dir) {
    page = PageFiles::open(*options.page_dir);
    if (!page) return make_error(fmt::format("Page directory {} does not exist", options.page_dir->string()));
  }

  std::optional<RelayCredentials> relay;
  if (options.relay_secret_file) {
    auto loaded = RelayCredentials::load(options.relay_urls, *options.relay_secret_file);
    if (!loaded) return loaded.error();
    relay = std::move(*loaded);
  }

  std::unique_ptr<SignalServer> server(
      new SignalServer(io, options, std::move(*tls), std::move(page), std::move(relay)));
  if (auto opened = open_acceptor(server->acceptor_, options.listen_host, options.listen_port); !opened)
    return opened.error();
  if (options.metrics_listen) {
    if (auto opened = open_acceptor(server->metrics_acceptor_, options.metrics_listen->host,
                                    options.metrics_listen->port);
        !opened)
      return make_error("--metrics-listen: " + opened.message());
  }
  return server;
}

SignalServer::SignalServer(asio::io_context& io, const ServerOptions& options,
                           std::shared_ptr<asio::ssl::context> tls, std::optional<PageFiles> page,
                           std::optional<RelayCredentials> relay)
    : io_(io),
      limits_(options.limits),
      cert_file_(options.cert_file),
      key_file_(options.key_file),
      tls_(std::move(tls)),
      page_(std::move(page)),
      passwords_(io.get_executor(), options.limits.max_password_checks),
      relay_(std::move(relay)),
      registry_(limits_, passwords_, metrics_, relay_ ? &*relay_ : nullptr),
      acceptor_(io),
      metrics_acceptor_(io),
      sweep_timer_(io) {
  if (options.redis) {
    mesh_ = std::make_unique<InstanceMesh>(io, *options.redis, registry_, limits_);
    registry_.share_with(mesh_.get());
  }
}

std::optional<tcp::endpoint> SignalServer::metrics_endpoint() const {
  if (!metrics_acceptor_.is_open()) return std::nullopt;
  return metrics_acceptor_.local_endpoint();
}

void SignalServer::reload_certificate() {
  auto tls = load_tls_context(cert_file_, key_file_);
  if (!tls) {
    ++metrics_.certificate_reload_failures;
    spdlog::error("Certificate reload failed, the current certificate stays in use: {}", tls.message());
    return;
  }
  tls_ = std::move(*tls);
  ++metrics_.certificate_reloads;
  spdlog::info("Reloaded certificate {} and key {} for new connections", cert_file_.string(),
               key_file_.string());
}

std::string SignalServer::metrics_text() const {
  MetricsGauges gauges;
  gauges.sessions = registry_.session_count();
  gauges.connections = open_connections_;
  gauges.participants = registry_.connection_count();
  gauges.participants_away = registry_.away_count();
  gauges.password_checks_queued = passwords_.pending();
  return prometheus_text(metrics_, gauges);
}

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
  if (mesh_) mesh_->start();
  asio::co_spawn(io_, accept_loop(), [](std::exception_ptr e) { log_failure("Listener", e); });
  asio::co_spawn(io_, sweep_loop(), [](std::exception_ptr e) { log_failure("Session sweep", e); });
  if (metrics_acceptor_.is_open()) {
    asio::co_spawn(io_, metrics_loop(), [](std::exception_ptr e) { log_failure("Metrics listener", e); });
  }
}

asio::awaitable<void> SignalServer::metrics_loop() {
  // A scraper needs one connection; a few more cover a health check and a person with curl.
  constexpr std::size_t kMaxMetricsConnections = 16;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await metrics_acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_ || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      asio::steady_timer pause(io_, 100ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (open_metrics_connections_ >= kMaxMetricsConnections) {
      socket.close(ec);
      continue;
    }
    ++open_metrics_connections_;
    MetricsSource source{[this] { return metrics_text(); }, [this] { return !stopping_; }};
    asio::co_spawn(io_, serve_metrics_connection(std::move(socket), std::move(source)),
                   [this](std::exception_ptr e) {
                     --open_metrics_connections_;
                     log_failure("Metrics connection", e);
                   });
  }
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
    ConnectionContext context{tls_, registry_, limits_, page_, metrics_};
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
  metrics_acceptor_.close(ec);
  sweep_timer_.cancel();
  registry_.shutdown();
  // After the goodbyes, which reach participants on other instances through Redis too.
  if (mesh_) mesh_->stop();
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
