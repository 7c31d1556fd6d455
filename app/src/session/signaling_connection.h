#pragma once
// The secure WebSocket connection to the signaling server: TCP, TLS verified against the system's
// trusted roots with a host-name check, then the WebSocket client handshake. Every operation on a
// connection runs on the connection's strand.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "session/endpoint.h"
#include "velarin/shared/result.h"

namespace velarin::app::session {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using SignalingSocket =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>, true>;

struct SignalingConnection {
  SignalingConnection(Strand strand, boost::asio::ssl::context context)
      : strand(strand), tls(std::move(context)), ws(strand, tls) {}
  Strand strand;
  boost::asio::ssl::context tls;
  SignalingSocket ws;

  // Drops the TCP connection at once: pending operations end with an error.
  void abort();
};

struct TlsTrust {
  // Added to the system's trusted roots (tests use a throwaway CA); never replaces them.
  std::string extra_ca_pem;
};

inline constexpr const char* kConnectTimedOut = "Timed out connecting to signaling server";

// Resolve, TCP, TLS, WebSocket; all within `limit`. Must be awaited on `strand`. Failures carry the
// network, TLS or WebSocket library's message, or kConnectTimedOut.
boost::asio::awaitable<Result<std::shared_ptr<SignalingConnection>>> connect_secure(
    Strand strand, const Endpoint& endpoint, const TlsTrust& trust, std::chrono::milliseconds limit);

// The server ended the conversation: a close frame, or the stream ended (with or without TLS close).
bool is_end_of_stream(const boost::system::error_code& ec);

}  // namespace velarin::app::session
