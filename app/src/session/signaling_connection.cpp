/*
 * Opens the TLS-protected WebSocket to the signaling server, cuts a connection off and tells an
 * ended stream from other errors. connect_secure runs lookup, TCP, TLS and WebSocket handshakes in
 * that order under a single deadline, and hands out the connection only after the last one
 * succeeds. When the deadline passes it uses abort(), so a step still waiting ends with an error
 * instead of hanging.
 */
#include "session/signaling_connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "session/deadline.h"

namespace velarin::app::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using asio::use_awaitable;
using asio::experimental::as_tuple;

// Skips the TLS and WebSocket closing exchanges. Errors are ignored, so calling it on a socket
// that is already closed does no harm.
void SignalingConnection::abort() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// Other errors, such as the operation_aborted that follows a local abort(), give false.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == beast::websocket::error::closed || ec == asio::error::eof ||
         ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

namespace {

Result<ssl::context> make_tls_context(const TlsTrust& trust) {
  ssl::context context(ssl::context::tls_client);
  boost::system::error_code ec;
  context.set_default_verify_paths(ec);
  if (ec) return make_error(ec.message());
  if (!trust.extra_ca_pem.empty()) {
    context.add_certificate_authority(asio::buffer(trust.extra_ca_pem), ec);
    if (ec) return make_error(ec.message());
  }
  // Without this an OpenSSL client finishes the handshake even when the certificate chain does not
  // verify.
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<SignalingConnection>>> connect_secure(
    Strand strand, const Endpoint& endpoint, const TlsTrust& trust, std::chrono::milliseconds limit) {
  auto context = make_tls_context(trust);
  if (!context) co_return context.error();
  auto conn = std::make_shared<SignalingConnection>(strand, std::move(*context));
  asio::ip::tcp::resolver resolver(strand);

  // One limit for the whole opening; when it passes, every pending step is cut off.
  Deadline deadline(strand, limit, [&resolver, conn] {
    // The cancel ends a pending lookup, the abort any later step. The resolver is captured by
    // reference, so it must be declared before the deadline and outlive it.
    resolver.cancel();
    conn->abort();
  });
  auto fail = [&](const boost::system::error_code& ec) -> Error {
    return make_error(deadline.expired() ? kConnectTimedOut : ec.message());
  };

  auto [rec, results] =
      co_await resolver.async_resolve(endpoint.host, endpoint.port, as_tuple(use_awaitable));
  // A step can succeed just as the limit passes, leaving no error code; operation_aborted then
  // fills in and fail() reports kConnectTimedOut.
  if (rec || deadline.expired()) co_return fail(rec ? rec : asio::error::operation_aborted);

  auto [cec, ep] = co_await beast::get_lowest_layer(conn->ws).async_connect(results, as_tuple(use_awaitable));
  if (cec || deadline.expired()) co_return fail(cec ? cec : asio::error::operation_aborted);

  auto& tls_stream = conn->ws.next_layer();
  // Server name indication carries DNS names only, so it is skipped for literals such as "::1".
  if (!is_ip_literal(endpoint.host) &&
      !SSL_set_tlsext_host_name(tls_stream.native_handle(), endpoint.host.c_str())) {
    co_return make_error("Failed to set TLS server name");
  }
  // Chain verification alone would accept a valid certificate issued for another host.
  tls_stream.set_verify_callback(ssl::host_name_verification(endpoint.host));
  // A failed handshake reports the first error queued on this thread; leave none from earlier work.
  ERR_clear_error();
  auto [tec] = co_await tls_stream.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
  if (tec || deadline.expired()) co_return fail(tec ? tec : asio::error::operation_aborted);

  std::string host_header = endpoint.host;
  // An IPv6 literal needs brackets to keep its colons apart from the port: "::1" with port "8443"
  // gives "[::1]:8443", with "443" just "[::1]".
  if (endpoint.host.find(':') != std::string::npos) host_header = "[" + host_header + "]";
  if (endpoint.port != "443") host_header += ":" + endpoint.port;
  auto [wec] = co_await conn->ws.async_handshake(host_header, endpoint.target, as_tuple(use_awaitable));
  if (wec || deadline.expired()) co_return fail(wec ? wec : asio::error::operation_aborted);

  // The closing handshake must not wait for ever on a server that never answers it.
  beast::websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(5);
  // The stream itself never gives up on a quiet server; run_ticker watches for silence and prompts
  // the pings.
  timeouts.idle_timeout = beast::websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  conn->ws.set_option(timeouts);
  co_return conn;
}

}  // namespace velarin::app::session
