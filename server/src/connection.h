#pragma once
// One accepted TCP connection: the TLS handshake, then https requests for the page or the WebSocket
// upgrade on /ws, which hands the connection to the session registry.

#include <atomic>
#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "signal_limits.h"
#include "page_files.h"
#include "session_registry.h"

namespace velarin::signal {

struct ConnectionContext {
  boost::asio::ssl::context& tls;
  SessionRegistry& registry;
  const SignalLimits& limits;
  const std::optional<PageFiles>& page;
};

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, ConnectionContext context);

}  // namespace velarin::signal
