/*
 * Runs one connection as a single coroutine: TLS handshake, then a loop that reads a request,
 * answers it and goes on for as long as the client keeps the connection. An upgrade on /ws leaves
 * the loop for good, moving the stream into a participant that runs until its end. Network errors
 * arrive in an error code rather than as exceptions, so each await is followed by a check or by
 * the end of the connection. The deadline is set anew before each handshake, read, write and
 * shutdown, because one deadline would otherwise span several steps.
 */
#include "connection.h"

#include <chrono>

#include <openssl/ssl.h>
#include <spdlog/spdlog.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "websocket_participant.h"

namespace velarin::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The path without its query, still percent-encoded: "/ws?a=1" gives "/ws". A target that is not
// in origin form, such as "*", gives an empty string, which matches no route.
std::string path_of(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  return url ? std::string(url->encoded_path()) : std::string();
}

template <class Body>
void common_headers(http::response<Body>& res, const http::request<http::empty_body>& req) {
  res.set(http::field::server, "velarin-signal");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(req.keep_alive());
}

http::response<http::string_body> text_response(const http::request<http::empty_body>& req,
                                                http::status status, std::string body) {
  http::response<http::string_body> res{status, req.version()};
  common_headers(res, req);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET, HEAD");
  // A HEAD answer must carry no body bytes, or the client would take them for the start of the
  // next response.
  res.body() = req.method() == http::verb::head ? std::string() : std::move(body);
  res.prepare_payload();
  return res;
}

// Answers one page request; false when the connection should not be kept.
asio::awaitable<bool> serve_page(TlsStream& stream, const http::request<http::empty_body>& req,
                                 const std::optional<PageFiles>& page, const std::string& address) {
  beast::error_code ec;
  const std::string path = path_of(req.target());
  // Named responses only: GCC 12 mishandles temporaries inside co_await expressions.
  auto finish = [&](auto& res) -> asio::awaitable<bool> {
    spdlog::info("{} {} {} from {}", std::string(req.method_string()), path, res.result_int(), address);
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    // The connection is kept only when the write succeeded and the response, which took its
    // keep-alive from the request, allows another.
    co_return !ec && res.keep_alive();
  };

  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = text_response(req, http::status::method_not_allowed, "Method not allowed\n");
    co_return co_await finish(res);
  }
  auto file = page ? page->resolve(req.target()) : std::nullopt;
  http::file_body::value_type body;
  // A file that resolves but cannot be opened is answered like one that does not exist, with 404.
  if (file) body.open(file->path.c_str(), beast::file_mode::scan, ec);
  if (!file || ec) {
    auto res = text_response(req, http::status::not_found, "Not found\n");
    co_return co_await finish(res);
  }

  // Taken before the body is moved into the response below.
  const auto size = body.size();
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    common_headers(res, req);
    res.set(http::field::content_type, file->content_type);
    // HEAD states the length that GET would send, though no body follows.
    res.content_length(size);
    co_return co_await finish(res);
  }
  http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                      std::make_tuple(http::status::ok, req.version())};
  common_headers(res, req);
  res.set(http::field::content_type, file->content_type);
  res.content_length(size);
  co_return co_await finish(res);
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, ConnectionContext context) {
  beast::error_code ec;
  // The peer may already have gone, in which case there is no endpoint to ask for; the address
  // only becomes "unknown".
  const auto peer = socket.remote_endpoint(ec);
  const std::string address = ec ? std::string("unknown") : peer.address().to_string();

  TlsStream stream(std::move(socket), *context.tls);
  // Keep the TLS record buffers for the connection's life: released after every record, each small
  // message costs two large allocations, and every large allocation makes the allocator consolidate
  // all the small blocks freed since, which cost more than the messages themselves under load.
  SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    spdlog::debug("TLS handshake with {} failed: {}", address, ec.message());
    co_return;
  }

  // Outlives the single request: bytes read beyond one request stay here and begin the next.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each request gets a new one. With an empty body type, a
    // request that carries a body ends in an error.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHeaderBytes);
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    http::request<http::empty_body> req = parser.release();

    if (websocket::is_upgrade(req)) {
      if (path_of(req.target()) != "/ws") {
        // WebSocket only on /ws; anything else is no page either.
        static const std::optional<PageFiles> kNoPage;
        // The result does not matter here: the connection ends after this answer either way.
        co_await serve_page(stream, req, kNoPage, address);
        break;
      }
      // The WebSocket stream keeps its own timeouts, and the TCP stream's deadline must be off or
      // it would cut the connection underneath them.
      beast::get_lowest_layer(stream).expires_never();
      // From here on the stream is moved from, so the paths below return instead of breaking out
      // to the shutdown.
      WebSocketParticipant::Stream ws(std::move(stream));
      // The last value turns on keep-alive pings, so a quiet client that still answers is not
      // closed as idle.
      ws.set_option(websocket::stream_base::timeout{kHandshakeTimeout, context.limits.idle_timeout, true});
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::server, "velarin-signal"); }));
      // Size is enforced by the participant, which skips an oversized message instead of dropping the
      // connection.
      ws.read_message_max(0);
      ws.auto_fragment(false);
      // The upgrade request was already read by the loop, so it is passed in rather than read
      // again.
      co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        spdlog::debug("WebSocket handshake with {} failed: {}", address, ec.message());
        co_return;
      }
      spdlog::debug("WebSocket connection from {}", address);
      auto participant = std::make_shared<WebSocketParticipant>(std::move(ws), address, context.registry,
                                                                context.limits, context.metrics);
      co_await participant->run();
      co_return;
    }

    if (!co_await serve_page(stream, req, context.page, address)) break;
  }
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace velarin::signal
