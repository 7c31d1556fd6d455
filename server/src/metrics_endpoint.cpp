/*
 * Answers health checks and metric scrapes on one accepted connection, as a coroutine that loops
 * over its requests. Each request is read with a size and time limit, the metrics text is fetched
 * only if it is wanted, and a plain function then builds the reply from the request and that text.
 * This split keeps all waiting in the coroutine. The loop ends on an error or when the connection
 * is not to be kept alive.
 */
#include "metrics_endpoint.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "signal_limits.h"

namespace velarin::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The query is dropped, so "/metrics?x=1" gives "/metrics". A target that does not parse gives an
// empty path, which matches no page and ends as 404.
std::string path_of(const http::request<http::empty_body>& req) {
  auto url = boost::urls::parse_origin_form(req.target());
  return url ? std::string(url->encoded_path()) : std::string();
}

// Must accept the same requests as the /metrics branch of answer(), or that branch would send an
// empty text.
bool wants_metrics(const http::request<http::empty_body>& req) {
  return (req.method() == http::verb::get || req.method() == http::verb::head) && path_of(req) == "/metrics";
}

// `metrics` is the scrape's text when the request asks for it.
http::response<http::string_body> answer(const http::request<http::empty_body>& req,
                                         const MetricsSource& source, std::string metrics) {
  auto reply = [&](http::status status, std::string body, const char* type = "text/plain; charset=utf-8") {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::server, "velarin-signal");
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET, HEAD");
    res.keep_alive(req.keep_alive());
    res.body() = req.method() == http::verb::head ? std::string() : std::move(body);
    res.prepare_payload();
    return res;
  };
  // Checked before the path, so a POST to an unknown path is answered 405, not 404.
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return reply(http::status::method_not_allowed, "Method not allowed\n");
  }
  const std::string path = path_of(req);
  if (path == "/healthz") {
    return source.serving() ? reply(http::status::ok, "ok\n")
                            : reply(http::status::service_unavailable, "stopping\n");
  }
  if (path == "/metrics") {
    return reply(http::status::ok, std::move(metrics), "text/plain; version=0.0.4; charset=utf-8");
  }
  return reply(http::status::not_found, "Not found\n");
}

}  // namespace

// Socket and source are taken by value: the coroutine's frame then owns them across its
// suspensions.
asio::awaitable<void> serve_metrics_connection(asio::ip::tcp::socket socket, MetricsSource source) {
  beast::tcp_stream stream(std::move(socket));
  // Kept outside the loop, since a read may already hold the start of the next request.
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    // A parser serves one message only, so each round needs a new one.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHeaderBytes);
    // The deadline also counts the idle wait for the next request on a kept connection, and it
    // still runs during the write below.
    stream.expires_after(kRequestTimeout);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // A closed peer, a timeout and an oversized header all end here, without a reply.
    if (ec) break;
    const http::request<http::empty_body> req = parser.release();
    std::string metrics;
    if (wants_metrics(req)) metrics = co_await source.metrics_text();
    auto res = answer(req, source, std::move(metrics));
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace velarin::signal
