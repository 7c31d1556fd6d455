/*
 * Runs one WebSocket connection as two coroutines on the stream's executor, a reader that hands
 * whole messages to the registry and a writer that drains a queue. They meet only through the
 * queue, the closing and aborted flags, and a timer whose cancellation wakes the writer. Nothing
 * here is locked, so deliver() and close_after_flush() have to be called on that executor too.
 */
#include "websocket_participant.h"

#include <array>
#include <exception>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velarin::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The timer takes its executor from ws_, because `stream` has been moved from by then; ws_ must
// stay declared before wake_writer_.
WebSocketParticipant::WebSocketParticipant(Stream stream, std::string address, SessionRegistry& registry,
                                           const SignalLimits& limits, ServerMetrics& metrics)
    : ws_(std::move(stream)),
      address_(std::move(address)),
      registry_(registry),
      limits_(limits),
      metrics_(metrics),
      wake_writer_(ws_.get_executor()) {}

// The object must already be owned by a shared_ptr. Reader and writer each hold one, so it lives
// until both have ended.
asio::awaitable<void> WebSocketParticipant::run() {
  auto self = shared_from_this();
  registry_.connected(self);
  asio::co_spawn(
      ws_.get_executor(), [self]() { return self->write_loop(); },
      [self](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          spdlog::error("Writer for {} failed: {}", self->address_, ex.what());
        }
        // Closing the socket makes the reader fail too, so the registry hears of it through the
        // usual path.
        self->abort();
      });
  // Stays Dropped if the reader throws.
  Departure how = Departure::Dropped;
  try {
    how = co_await read_loop();
  } catch (const std::exception& ex) {
    spdlog::error("Connection from {} failed: {}", address_, ex.what());
    abort();
  }
  registry_.disconnected(*this, how);
  // Nothing more can be delivered; the writer finishes whatever it is doing and ends.
  aborted_ = true;
  queue_.clear();
  wake_writer_.cancel();
}

asio::awaitable<Departure> WebSocketParticipant::read_loop() {
  // Held by every connection for its whole life, so small: most messages are a few hundred bytes, and a
  // larger one is read in more pieces from what the TLS layer already holds.
  std::array<char, 2 * 1024> chunk;
  std::string message;
  bool too_large = false;
  for (;;) {
    beast::error_code ec;
    const std::size_t n =
        co_await ws_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Only the participant's own close frame ends it in order; the read reports that as `closed`.
      if (ec == websocket::error::closed) co_return Departure::Orderly;
      // An aborted read is what our own abort() causes, so it is not logged.
      if (ec != asio::error::operation_aborted) {
        spdlog::debug("Connection from {} ended: {}", address_, ec.message());
      }
      co_return Departure::Dropped;
    }
    metrics_.received_bytes += n;
    // An oversized message is skipped to its end, then answered; the connection goes on.
    if (!too_large && message.size() + n > limits_.max_message_bytes) {
      // With the default limit of 65,536 bytes, 65,000 held plus 1,000 read is too much, while
      // exactly 65,536 passes. Swapping with an empty string gives the memory back, which clear()
      // need not do.
      too_large = true;
      std::string().swap(message);
    }
    if (!too_large) message.append(chunk.data(), n);
    // A message may span many reads and frames; it is judged only once complete.
    if (!ws_.is_message_done()) continue;

    if (closing_ || aborted_) {
      // Already on its way out: nothing it says matters any more.
    } else if (too_large) {
      registry_.refuse(*this, ErrorCode::InvalidMessage,
                       fmt::format("Message too large: the limit is {} bytes", limits_.max_message_bytes));
    } else if (ws_.got_binary()) {
      registry_.refuse(*this, ErrorCode::InvalidMessage,
                       "Binary frames carry no messages; send JSON text frames");
    } else {
      registry_.received(*this, message);
    }
    message.clear();
    too_large = false;
  }
}

asio::awaitable<void> WebSocketParticipant::write_loop() {
  beast::error_code ec;
  for (;;) {
    if (aborted_) co_return;
    if (queue_.empty()) {
      if (closing_) break;
      // The timer never fires by itself. No wake-up is lost, since nothing suspends between the
      // queue check and the wait.
      wake_writer_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_writer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // A copy of the pointer keeps the text alive if abort() clears the queue during the write. The
    // entry stays queued until written, so it still counts towards the limits.
    auto text = queue_.front();
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(*text), asio::redirect_error(asio::use_awaitable, ec));
    // The queue may have been emptied meanwhile, and popping from an empty one is undefined.
    if (aborted_) co_return;
    if (!ec) metrics_.sent_bytes += text->size();
    queue_.pop_front();
    queued_bytes_ -= text->size();
    if (ec) {
      spdlog::debug("Writing to {} failed: {}", address_, ec.message());
      abort();
      co_return;
    }
  }
  // Reached only when closing with everything queued sent.
  if (ws_.is_open()) {
    const websocket::close_reason reason(websocket::close_code::normal, close_reason_);
    co_await ws_.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
  }
}

void WebSocketParticipant::deliver(std::shared_ptr<const std::string> text) {
  if (closing_ || aborted_) return;
  // By default, a message arriving while 256 wait ends the connection and is itself discarded.
  if (queue_.size() >= limits_.max_queued_messages ||
      queued_bytes_ + text->size() > limits_.max_queued_bytes) {
    spdlog::warn("Disconnecting {}: it does not read its messages ({} waiting)", address_, queue_.size());
    abort();
    return;
  }
  queued_bytes_ += text->size();
  queue_.push_back(std::move(text));
  wake_writer_.cancel();
}

// What is queued still goes out, later deliveries are ignored, and the first reason given is the
// one sent.
void WebSocketParticipant::close_after_flush(std::string reason) {
  if (closing_ || aborted_) return;
  closing_ = true;
  close_reason_ = std::move(reason);
  wake_writer_.cancel();
}

// Closes the TCP socket directly, without a TLS or WebSocket goodbye, so pending reads and writes
// fail promptly.
void WebSocketParticipant::abort() {
  if (aborted_) return;
  aborted_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
  wake_writer_.cancel();
}

}  // namespace velarin::signal
