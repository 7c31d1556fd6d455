#pragma once
// The sending half of the signaling connection, shared by the session loop and the ICE candidate
// polling tasks. Each frame is written under one lock held for that send alone, so frames never
// interleave. Call from the connection's strand.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "concurrency/async_shared_mutex.h"
#include "host/signaling_connection.h"
#include "velarin/shared/result.h"

namespace velarin::app::host {

class SignalingSender {
 public:
  explicit SignalingSender(std::shared_ptr<SignalingConnection> connection);

  boost::asio::awaitable<Status> send_text(std::string text);
  boost::asio::awaitable<Status> send_ping();  // empty payload
  // Close frame without status code or reason.
  boost::asio::awaitable<Status> send_close();

 private:
  std::shared_ptr<SignalingConnection> connection_;
  velarin::host::AsyncSharedMutex lock_;  // taken for writing only
};

}  // namespace velarin::app::host
