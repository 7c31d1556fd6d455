/*
 * Builds the server in steps that can each fail, then runs it as coroutines on the caller's event
 * loop. create() loads every file and opens the listening sockets before it hands out a server,
 * and start() then launches the loops and the accept coroutines. Each accepted socket is counted,
 * moved to a loop and served there, and its completion handler takes it off the count again.
 * stop() closes the listeners, lets each loop say its goodbyes and waits for that count to fall
 * before it ends the first loop. The listener state and the stopping flag are plain members used
 * on the first loop's thread, while the connection count is atomic because handlers on other loops
 * lower it.
 */
#include "signal_server.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection.h"
#include "metrics_endpoint.h"
#include "tls_context.h"

namespace velarin::signal {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Each step runs only while `ec` is clear, so the message at the end names the first failure.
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

// Returns at the first failure, and whatever was loaded or opened by then is released on the way
// out. Nothing is accepted until start().
Result<std::unique_ptr<SignalServer>> SignalServer::create(asio::io_context& io,
                                                           const ServerOptions& options) {
  auto tls = load_tls_context(options.cert_file, options.key_file);
  if (!tls) return tls.error();

  // Left empty without a page directory; a directory that was asked for but is not there stops the
  // start instead.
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

  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<SignalServer> server(
      new SignalServer(io, options, std::move(*tls), std::move(page), std::move(relay)));
  if (auto opened = open_acceptor(server->acceptor_, options.listen_host, options.listen_port); !opened)
    return opened.error();
  // The prefix tells the operator which of the two listeners could not be opened.
  if (options.metrics_listen) {
    if (auto opened = open_acceptor(server->metrics_acceptor_, options.metrics_listen->host,
                                    options.metrics_listen->port);
        !opened)
      return make_error("--metrics-listen: " + opened.message());
  }
  return server;
}

// Wires the loops together but runs none of them. The loops take references and pointers to
// members such as limits_, passwords_ and relay_, so those are declared ahead of loops_ and
// outlive it.
SignalServer::SignalServer(asio::io_context& io, const ServerOptions& options,
                           std::shared_ptr<asio::ssl::context> tls, std::optional<PageFiles> page,
                           std::optional<RelayCredentials> relay)
    : io_(io),
      limits_(options.limits),
      cert_file_(options.cert_file),
      key_file_(options.key_file),
      tls_(std::move(tls)),
      page_(std::move(page)),
      passwords_(options.limits.max_password_checks),
      relay_(std::move(relay)),
      join_limiter_(options.limits.max_failed_joins, options.limits.failed_join_window),
      acceptor_(io),
      metrics_acceptor_(io) {
  // A loop count of 0 still yields one loop.
  const std::size_t count = std::max<std::size_t>(1, options.loops);
  for (std::size_t i = 0; i < count; ++i) {
    // The first loop borrows the caller's io_context; the null pointer marks the others, which do
    // not get one from here.
    loops_.push_back(std::make_unique<ServerLoop>(i == 0 ? &io : nullptr, limits_, passwords_,
                                                  relay_ ? &*relay_ : nullptr));
    addresses_.push_back(LoopAddress{loops_.back()->io().get_executor(), &loops_.back()->registry()});
  }
  if (options.redis) {
    // Options allow one loop with Redis: the mesh lives on it.
    mesh_ = std::make_unique<InstanceMesh>(io, *options.redis, loops_.front()->registry(), limits_);
    loops_.front()->registry().share_with(mesh_.get());
  }
  // One loop keeps to itself: the server behaves exactly as it always has.
  if (count > 1) {
    // A second pass, because addresses_ has to list every loop before any of them is given it. A
    // loop's PlaceId is its index in both vectors.
    for (std::size_t i = 0; i < count; ++i) {
      loops_[i]->join_places(static_cast<PlaceId>(i), directory_, addresses_, join_limiter_);
    }
  }
}

SignalServer::~SignalServer() {
  // Nothing may post to a loop while the loops go away.
  passwords_.join();
  for (auto& loop : loops_) loop->finish();
}

// Asking a closed acceptor for its endpoint throws, hence the check first.
std::optional<tcp::endpoint> SignalServer::metrics_endpoint() const {
  if (!metrics_acceptor_.is_open()) return std::nullopt;
  return metrics_acceptor_.local_endpoint();
}

// Call it on the first loop's thread: accept_loop() reads tls_ there without a lock.
void SignalServer::reload_certificate() {
  auto tls = load_tls_context(cert_file_, key_file_);
  if (!tls) {
    ++first_loop().metrics().certificate_reload_failures;
    spdlog::error("Certificate reload failed, the current certificate stays in use: {}", tls.message());
    return;
  }
  // Replaces only the pointer; the old context lives on for as long as something else holds it.
  tls_ = std::move(*tls);
  ++first_loop().metrics().certificate_reloads;
  spdlog::info("Reloaded certificate {} and key {} for new connections", cert_file_.string(),
               key_file_.string());
}

// Visits the loops one after another, so the totals are a sum of slightly different moments rather
// than one snapshot. Between visits the coroutine resumes on its own executor, where the sums are
// kept.
asio::awaitable<std::string> SignalServer::metrics_text() {
  ServerMetrics metrics;
  MetricsGauges gauges;
  for (auto& loop : loops_) {
    // Each loop reads its own figures on its own thread.
    const LoopFigures figures = co_await asio::co_spawn(
        loop->io(), [&loop]() -> asio::awaitable<LoopFigures> { co_return loop->figures(); },
        asio::use_awaitable);
    metrics += figures.metrics;
    gauges.sessions += figures.sessions;
    gauges.participants += figures.participants;
    gauges.participants_away += figures.participants_away;
  }
  gauges.connections = open_connections_.load();
  gauges.password_checks_queued = passwords_.pending();
  co_return prometheus_text(metrics, gauges);
}

namespace {
// Completion handler helper: a null pointer means the coroutine ended normally, and then nothing
// is logged.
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
  for (auto& loop : loops_) {
    // Queued before start_thread(), so a loop's thread already finds work when it begins.
    asio::co_spawn(loop->io(), loop->sweep_loop(),
                   [](std::exception_ptr e) { log_failure("Session sweep", e); });
    loop->start_thread();
  }
  asio::co_spawn(io_, accept_loop(), [](std::exception_ptr e) { log_failure("Listener", e); });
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
    // stop() closes the acceptor, which ends the pending accept with operation_aborted.
    if (stopping_ || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      asio::steady_timer pause(io_, 100ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Sixteen may be open at once; the seventeenth is accepted and closed straight away, so it
    // does not linger in the backlog.
    if (open_metrics_connections_ >= kMaxMetricsConnections) {
      socket.close(ec);
      continue;
    }
    ++open_metrics_connections_;
    // The second callback lets a connection see that shutdown has begun.
    MetricsSource source{[this] { return metrics_text(); }, [this] { return !stopping_; }};
    asio::co_spawn(io_, serve_metrics_connection(std::move(socket), std::move(source)),
                   [this](std::exception_ptr e) {
                     // Runs on failure as well as on a normal end, so a slot is given back either
                     // way.
                     --open_metrics_connections_;
                     log_failure("Metrics connection", e);
                   });
  }
}

asio::awaitable<void> SignalServer::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // stop() sets the flag before it closes the acceptor, so the accept that fails because of it
    // ends here and is not taken for an error worth retrying.
    if (stopping_) co_return;
    if (ec) {
      // Out of descriptors and the like: back off briefly rather than spin.
      spdlog::warn("Accepting a connection failed: {}", ec.message());
      asio::steady_timer pause(io_, 100ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Checked before any TLS work, so a refused connection costs little.
    if (open_connections_ >= limits_.max_connections) {
      spdlog::warn("Refusing a connection: {} connections are open", open_connections_);
      socket.close(ec);
      continue;
    }
    // Small signalling messages go out at once instead of waiting to be merged. A failure here is
    // ignored, as the connection works without it.
    socket.set_option(tcp::no_delay(true), ec);
    ++open_connections_;
    // In turn, so that any run of connections is spread evenly, and the same way every time.
    ServerLoop& loop = *loops_[next_loop_];
    // With three loops the order is 0, 1, 2, 0. The turn is used up even when the handover below
    // fails.
    next_loop_ = (next_loop_ + 1) % loops_.size();
    tcp::socket on_loop(loop.io());
    if (loops_.size() == 1) {
      on_loop = std::move(socket);
    } else {
      // The descriptor moves to the loop that serves it; its I/O happens there from now on.
      const auto protocol = socket.local_endpoint(ec).protocol();
      // If the protocol could not be read, `ec` stays set and the socket keeps its descriptor,
      // which closes with it.
      const auto handle = ec ? -1 : socket.release(ec);
      if (!ec) on_loop.assign(protocol, handle, ec);
      if (ec) {
        // No coroutine was started, so no completion handler will undo the count.
        --open_connections_;
        spdlog::warn("Handing a connection to its loop failed: {}", ec.message());
        continue;
      }
    }
    ConnectionContext context{tls_, loop.registry(), limits_, page_, loop.metrics()};
    // The handler runs on the serving loop's thread, which is why the count is atomic.
    asio::co_spawn(loop.io(), serve_connection(std::move(on_loop), context), [this](std::exception_ptr e) {
      --open_connections_;
      log_failure("Connection", e);
    });
  }
}

// Call it on the first loop's thread, where the accept coroutines read the flag. A second call
// does nothing.
void SignalServer::stop() {
  if (stopping_) return;
  stopping_ = true;
  spdlog::info("Shutting down");
  boost::system::error_code ec;
  acceptor_.close(ec);
  metrics_acceptor_.close(ec);
  for (auto& loop : loops_) {
    // Posted, since a registry belongs to its loop's thread.
    asio::post(loop->io(), [&loop = *loop] {
      loop.stop_sweep();
      loop.registry().shutdown();
    });
  }
  // After the goodbyes, which reach participants on other instances through Redis too.
  if (mesh_) asio::post(io_, [this] { mesh_->stop(); });
  // Give the goodbyes a moment to leave, then stop whatever still hangs on.
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        asio::steady_timer wait(io_);
        // Looks every 50 ms, at most 40 times: about two seconds, or less once the last connection
        // is gone.
        for (int i = 0; i < 40 && open_connections_ > 0; ++i) {
          wait.expires_after(50ms);
          co_await wait.async_wait(asio::use_awaitable);
        }
        for (auto& loop : loops_) {
          // This coroutine runs on the first loop, so that one is left out and ended last, by
          // io_.stop(), which makes the caller's run() return.
          if (loop.get() != &first_loop()) loop->finish();
        }
        io_.stop();
      },
      asio::detached);
}

}  // namespace velarin::signal
