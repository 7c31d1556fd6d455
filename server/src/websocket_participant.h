#pragma once
// A registered-or-not participant on an accepted WebSocket: reads frames for the registry and writes
// the registry's answers through a bounded queue, so one slow reader never holds up anyone else.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "participant_link.h"
#include "server_metrics.h"
#include "session_registry.h"
#include "signal_limits.h"

namespace velarin::signal {

class WebSocketParticipant : public ParticipantLink,
                             public std::enable_shared_from_this<WebSocketParticipant> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  WebSocketParticipant(Stream stream, std::string address, SessionRegistry& registry,
                       const SignalLimits& limits, ServerMetrics& metrics);

  // Runs until the connection ends; the handshake has been done.
  boost::asio::awaitable<void> run();

  void deliver(std::shared_ptr<const std::string> text) override;
  void close_after_flush(std::string reason) override;
  const std::string& remote_address() const override { return address_; }

 private:
  // Returns how the connection ended.
  boost::asio::awaitable<Departure> read_loop();
  boost::asio::awaitable<void> write_loop();
  // Drops the connection at once (the reader then reports it to the registry).
  void abort();

  Stream ws_;
  std::string address_;
  SessionRegistry& registry_;
  const SignalLimits& limits_;
  ServerMetrics& metrics_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  boost::asio::steady_timer wake_writer_;
  bool closing_ = false;
  bool aborted_ = false;
  std::string close_reason_;
};

}  // namespace velarin::signal
