/*
 * Writes text, pings and closes to the current signaling connection one at a time, and queues text
 * while there is none. send_text falls back to the queue when a write fails, and attach empties it
 * onto a new connection before anything else can use that connection. The lock covers each of
 * these operations from start to end, which keeps the order of messages.
 */
#include "session/signaling_sender.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/session_log.h"

namespace velarin::app::session {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::use_awaitable;
using asio::experimental::as_tuple;

SignalingSender::SignalingSender(std::shared_ptr<SignalingConnection> connection)
    : connection_(std::move(connection)) {}

void SignalingSender::hold(std::string text) {
  // With 256 held, the next message pushes out the first and the size stays 256.
  if (held_.size() >= kHeldMessageLimit) {
    held_.pop_front();
    // Once per gap: the oldest go first, and what the collaborators need most is the latest.
    if (dropped_++ == 0) host_log().warn("Dropping the oldest messages held for the signaling server");
  }
  held_.push_back(std::move(text));
}

void SignalingSender::detach() {
  connection_.reset();
}

asio::awaitable<Status> SignalingSender::send_text(std::string text) {
  auto guard = co_await velarin::host::write_lock(lock_);
  if (!connection_) {
    hold(std::move(text));
    co_return Status{};
  }
  // detach() takes no lock and may run during the write; this copy keeps the socket alive until
  // the write returns.
  auto connection = connection_;
  connection->ws.text(true);
  auto [ec, n] = co_await connection->ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
  if (ec) {
    if (connection_ == connection) connection_.reset();
    // The lock is still held, so this text queues ahead of senders that are waiting. The caller
    // gets success either way.
    hold(std::move(text));
  }
  co_return Status{};
}

asio::awaitable<Status> SignalingSender::send_ping() {
  auto guard = co_await velarin::host::write_lock(lock_);
  if (!connection_) co_return make_error(kNotConnected);
  auto [ec] = co_await connection_->ws.async_ping({}, as_tuple(use_awaitable));
  if (ec) co_return make_error(ec.message());
  co_return Status{};
}

asio::awaitable<Status> SignalingSender::send_close() {
  auto guard = co_await velarin::host::write_lock(lock_);
  if (!connection_) co_return make_error(kNotConnected);
  auto [ec] = co_await connection_->ws.async_close(websocket::close_reason{}, as_tuple(use_awaitable));
  if (ec) co_return make_error(ec.message());
  co_return Status{};
}

asio::awaitable<Status> SignalingSender::attach(std::shared_ptr<SignalingConnection> connection) {
  auto guard = co_await velarin::host::write_lock(lock_);
  while (!held_.empty()) {
    connection->ws.text(true);
    auto [ec, n] = co_await connection->ws.async_write(asio::buffer(held_.front()), as_tuple(use_awaitable));
    if (ec) co_return make_error(ec.message());
    // Removed only after its write succeeded, so a message whose write fails stays first in line
    // for the next attach.
    held_.pop_front();
  }
  // Starts a new gap: the next overflow logs its warning again.
  dropped_ = 0;
  connection_ = std::move(connection);
  co_return Status{};
}

}  // namespace velarin::app::session
