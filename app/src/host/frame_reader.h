#pragma once
// The receiving half of the signaling connection. Cancelling a WebSocket read would tear the
// connection down, so one task reads frame after frame and hands each to the session loop through a
// channel of one; the loop then takes it when it chooses to.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <functional>
#include <memory>
#include <string>

#include "host/signaling_connection.h"

namespace velarin::app::host {

struct IncomingFrame {
  enum class Kind { text, binary, read_error, end_of_stream };
  Kind kind = Kind::text;
  std::string text;  // text frames only
};

using FrameChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, IncomingFrame)>;

// Ends after handing over end_of_stream, or when the channel is closed. Ping frames are answered by
// the WebSocket library inside the read, with a pong carrying the same payload.
boost::asio::awaitable<void> read_frames(std::shared_ptr<SignalingConnection> connection,
                                         std::shared_ptr<FrameChannel> frames, std::function<void()> wake);

}  // namespace velarin::app::host
