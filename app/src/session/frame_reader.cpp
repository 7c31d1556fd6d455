/*
 * Reads the signaling connection in a loop and turns each outcome, failures included, into one
 * IncomingFrame for the session loop. Errors arrive as values through as_tuple, so a failed read
 * becomes a last frame instead of an exception.
 */
#include "session/frame_reader.h"

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

namespace velarin::app::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::use_awaitable;
using asio::experimental::as_tuple;

asio::awaitable<void> read_frames(std::shared_ptr<SignalingConnection> connection,
                                  std::shared_ptr<FrameChannel> frames, std::function<void()> wake,
                                  std::function<void()> heard) {
  auto& ws = connection->ws;
  for (;;) {
    // A new buffer for each message, since async_read appends and an old one would carry earlier
    // text along.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
    IncomingFrame frame;
    if (!ec) {
      if (heard) heard();
      frame.kind = ws.got_text() ? IncomingFrame::Kind::text : IncomingFrame::Kind::binary;
      if (ws.got_text()) frame.text = beast::buffers_to_string(buffer.data());
    } else if (ec == beast::websocket::error::closed) {
      frame.kind = IncomingFrame::Kind::end_of_stream;
    } else {
      // A WebSocket stream carries nothing more after a failed read: it ends here, so the loop never
      // spins on it.
      frame.kind = IncomingFrame::Kind::dropped;
    }
    const bool last =
        frame.kind == IncomingFrame::Kind::end_of_stream || frame.kind == IncomingFrame::Kind::dropped;
    // Waits while the channel is full, which holds back the next read until the session loop has
    // taken a frame.
    auto [send_ec] =
        co_await frames->async_send(boost::system::error_code{}, std::move(frame), as_tuple(use_awaitable));
    if (send_ec) co_return;
    // Only after the frame is in the channel, so the woken loop finds it there.
    wake();
    if (last) co_return;
  }
}

}  // namespace velarin::app::session
