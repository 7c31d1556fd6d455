#pragma once
// A secure WebSocket to the signaling server: wss URL, TLS verified against a CA file (or the system
// trust store) with the host name or address checked, then the WebSocket handshake.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "velarin/shared/result.h"

namespace velarin::collaborator {

namespace asio = boost::asio;
namespace beast = boost::beast;

using SecureSocket = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct ServerEndpoint {
  std::string host;
  std::string port;
  std::string target;  // path and query
};

// Only wss URLs; the port defaults to 443 and the path to "/".
Result<ServerEndpoint> parse_server_url(std::string_view url);

// An empty ca_file means the system trust store.
Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const std::string& ca_file);

asio::awaitable<Result<std::unique_ptr<SecureSocket>>> connect_secure(ServerEndpoint endpoint,
                                                                        std::shared_ptr<asio::ssl::context> tls);

}  // namespace velarin::collaborator
