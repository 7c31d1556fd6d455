/*
 * Opens the signaling connection in steps: parse_server_url splits the address, make_tls_context
 * prepares the trust anchors, and connect_secure uses both to resolve, connect, and run the TLS
 * and WebSocket handshakes. Failures come back as error results naming the step that failed.
 */
#include "collaborator/secure_socket.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace velarin::collaborator {
namespace {
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Makes an awaited operation return its error code in a tuple instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

Result<ServerEndpoint> parse_server_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return make_error(fmt::format("Invalid server URL: {}", url));
  if (parsed->scheme() != "wss") return make_error(fmt::format("Server URL must use wss: {}", url));
  ServerEndpoint e;
  e.host = parsed->host_address();
  if (e.host.empty()) return make_error(fmt::format("Server URL has no host: {}", url));
  e.port = parsed->has_port() ? std::string(parsed->port()) : "443";
  // The target keeps its percent-encoding, since it goes into the HTTP request as it stands.
  e.target = std::string(parsed->encoded_target());
  if (e.target.empty()) e.target = "/";
  return e;
}

Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const std::string& ca_file) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  // With a CA file the system store is not loaded, so only the authorities in that file are
  // accepted.
  if (ca_file.empty()) {
    tls->set_default_verify_paths(ec);
  } else {
    tls->load_verify_file(ca_file, ec);
  }
  if (ec) return make_error(fmt::format("Cannot load trust anchors {}: {}", ca_file, ec.message()));
  tls->set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

// The arguments are taken by value because the coroutine may still need them after the caller's
// own objects are gone.
asio::awaitable<Result<std::unique_ptr<SecureSocket>>> connect_secure(ServerEndpoint endpoint,
                                                                        std::shared_ptr<asio::ssl::context> tls) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_tuple);
  if (rec) co_return make_error(fmt::format("Cannot resolve {}: {}", endpoint.host, rec.message()));

  auto ws = std::make_unique<SecureSocket>(executor, *tls);
  auto& tcp = beast::get_lowest_layer(*ws);
  // One deadline of 10 seconds covers the TCP connect and the TLS handshake together; name
  // resolution comes before it.
  tcp.expires_after(kConnectTimeout);
  auto [cec, _] = co_await tcp.async_connect(results, use_tuple);
  if (cec) co_return make_error(fmt::format("Cannot connect to {}:{}: {}", endpoint.host, endpoint.port, cec.message()));

  boost::system::error_code addr_ec;
  (void)asio::ip::make_address(endpoint.host, addr_ec);
  // The TLS server name extension carries DNS names only, so it is skipped when the host parses as
  // an IP address.
  if (addr_ec && !SSL_set_tlsext_host_name(ws->next_layer().native_handle(), endpoint.host.c_str())) {
    co_return make_error("Cannot set the TLS server name");
  }
  // Peer verification alone accepts a certificate for any host from a trusted authority; this also
  // ties it to the host asked for. It must be set before the handshake.
  ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
  auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return make_error(fmt::format("TLS handshake failed: {}", hec.message()));

  // The WebSocket layer has its own timeouts, and a TCP deadline left running would cut the
  // connection off.
  tcp.expires_never();
  ws->set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::client));
  auto [wec] = co_await ws->async_handshake(endpoint.host + ":" + endpoint.port, endpoint.target, use_tuple);
  if (wec) co_return make_error(fmt::format("WebSocket handshake failed: {}", wec.message()));
  co_return ws;
}

}  // namespace velarin::collaborator
