#pragma once
// One accepted TCP connection: the TLS handshake, then https requests for the page or the WebSocket
// upgrade on /ws, which hands the connection to the session registry.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "page_files.h"
#include "server_metrics.h"
#include "session_registry.h"
#include "signal_limits.h"

namespace velarin::signal {

struct ConnectionContext {
  // The certificate in force when the connection was accepted; a reload affects later connections only.
  std::shared_ptr<boost::asio::ssl::context> tls;
  SessionRegistry& registry;
  const SignalLimits& limits;
  const std::optional<PageFiles>& page;
  ServerMetrics& metrics;
};

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, ConnectionContext context);

}  // namespace velarin::signal
