/*
 * Writes text, ping and close frames to the shared WebSocket, one at a time. Each method waits for
 * the write lock, holds it across its asynchronous operation and returns a transport error as a
 * Status instead of throwing it.
 */
#include "host/signaling_sender.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velarin::app::host {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::use_awaitable;
using asio::experimental::as_tuple;

SignalingSender::SignalingSender(std::shared_ptr<SignalingConnection> connection)
    : connection_(std::move(connection)) {}

// `text` is taken by value so that it lives in the coroutine frame: the buffer only points at it
// until the write completes.
asio::awaitable<Status> SignalingSender::send_text(std::string text) {
  auto guard = co_await velarin::host::write_lock(lock_);
  // The text/binary mode belongs to the stream, so it is set under the lock.
  connection_->ws.text(true);
  auto [ec, n] = co_await connection_->ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
  if (ec) co_return make_error(ec.message());
  co_return Status{};
}

asio::awaitable<Status> SignalingSender::send_ping() {
  auto guard = co_await velarin::host::write_lock(lock_);
  auto [ec] = co_await connection_->ws.async_ping({}, as_tuple(use_awaitable));
  if (ec) co_return make_error(ec.message());
  co_return Status{};
}

asio::awaitable<Status> SignalingSender::send_close() {
  auto guard = co_await velarin::host::write_lock(lock_);
  auto [ec] = co_await connection_->ws.async_close(websocket::close_reason{}, as_tuple(use_awaitable));
  if (ec) co_return make_error(ec.message());
  co_return Status{};
}

}  // namespace velarin::app::host
