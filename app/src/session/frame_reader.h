#pragma once
// The receiving half of the signaling connection. Cancelling a WebSocket read would tear the
// connection down, so one task reads frame after frame and hands each to the session loop through a
// channel of one; the loop then takes it when it chooses to.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <functional>
#include <memory>
#include <string>

#include "session/signaling_connection.h"

namespace velarin::app::session {

struct IncomingFrame {
  // end_of_stream: the server closed the conversation (a close frame). dropped: the connection ended
  // without one (EOF, reset, TLS cut short, any failed read), which the session may ride out.
  enum class Kind { text, binary, end_of_stream, dropped };
  Kind kind = Kind::text;
  std::string text;  // text frames only
};

using FrameChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, IncomingFrame)>;

// Ends after handing over end_of_stream or dropped, or when the channel is closed. Ping frames are
// answered by the WebSocket library inside the read, with a pong carrying the same payload. `heard`
// runs as soon as a frame has been read, before the loop takes it.
boost::asio::awaitable<void> read_frames(std::shared_ptr<SignalingConnection> connection,
                                         std::shared_ptr<FrameChannel> frames, std::function<void()> wake,
                                         std::function<void()> heard = {});

}  // namespace velarin::app::session
