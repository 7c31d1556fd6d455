#pragma once
// One request to a server on loopback: over https verified against a CA (the page, the public port),
// or plain http (the operator's metrics address).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "velarin/shared/result.h"

namespace velarin::testing {

struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

namespace http_detail {

template <class Stream>
Result<HttpAnswer> exchange(Stream& stream, boost::beast::http::verb method, const std::string& target) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  beast::error_code ec;
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, "localhost");
  http::write(stream, req, ec);
  if (ec) return make_error("write: " + ec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD may carry a Content-Length with no body behind it; without the skip the read
  // would wait for bytes that do not come.
  parser.skip(method == http::verb::head);
  http::read(stream, buffer, parser, ec);
  if (ec) return make_error("read: " + ec.message());
  auto res = parser.release();
  // A missing Content-Type gives an empty string, not an error.
  return HttpAnswer{res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

inline boost::asio::ip::tcp::endpoint loopback(std::uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

}  // namespace http_detail

inline Result<HttpAnswer> https_request(std::uint16_t port, const std::filesystem::path& ca_file,
                                        boost::beast::http::verb method, const std::string& target) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // This overload throws when the file cannot be loaded, so a bad CA path does not come back as a
  // Result.
  tls.load_verify_file(ca_file.string());
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  beast::error_code ec;
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  beast::get_lowest_layer(stream).connect(http_detail::loopback(port), ec);
  if (ec) return make_error("connect: " + ec.message());
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return make_error("handshake: " + ec.message());
  return http_detail::exchange(stream, method, target);
}

inline Result<HttpAnswer> http_request(std::uint16_t port, boost::beast::http::verb method,
                                       const std::string& target) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(5));
  stream.connect(http_detail::loopback(port), ec);
  if (ec) return make_error("connect: " + ec.message());
  return http_detail::exchange(stream, method, target);
}

}  // namespace velarin::testing
