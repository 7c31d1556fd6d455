#pragma once
// The sending half of the signaling connection, shared by the session loop and the ICE candidate
// polling tasks. Each frame is written under one lock held for that send alone, so frames never
// interleave. Call from the connection's strand.
//
// While the connection is gone (detached), text is held in order instead, up to kHeldMessageLimit
// messages with the oldest dropped beyond; attaching a new connection sends what was held first.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "concurrency/async_shared_mutex.h"
#include "session/signaling_connection.h"
#include "velarin/shared/result.h"

namespace velarin::app::session {

inline constexpr std::size_t kHeldMessageLimit = 256;
inline constexpr const char* kNotConnected = "Not connected to the signaling server";

class SignalingSender {
 public:
  explicit SignalingSender(std::shared_ptr<SignalingConnection> connection);

  // Held rather than failed while detached; a text whose write fails is held too, and the sender
  // detaches (the connection cannot carry anything after that).
  boost::asio::awaitable<Status> send_text(std::string text);
  boost::asio::awaitable<Status> send_ping();  // empty payload; fails with kNotConnected while detached
  // Close frame without status code or reason; fails with kNotConnected while detached.
  boost::asio::awaitable<Status> send_close();

  void detach();
  bool attached() const { return connection_ != nullptr; }
  std::size_t held() const { return held_.size(); }
  // Sends what was held, in order, on `connection`, which carries everything after. A failed write
  // keeps the rest held and leaves the sender detached.
  boost::asio::awaitable<Status> attach(std::shared_ptr<SignalingConnection> connection);

 private:
  void hold(std::string text);

  std::shared_ptr<SignalingConnection> connection_;  // none while detached
  std::deque<std::string> held_;
  std::size_t dropped_ = 0;               // held messages dropped in the current gap
  velarin::host::AsyncSharedMutex lock_;  // taken for writing only
};

}  // namespace velarin::app::session
