#pragma once
// Input a collaborator sends on its own "input" channel, straight from the WebRTC stack's thread to
// the session loop, which reads and checks it as it reads an "input" relay payload. The channel is
// bounded: when the loop falls this far behind, newer events are dropped rather than the stack's
// thread held.

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <string>

#include "velarin/shared/ids.h"

namespace velarin::app::session {

inline constexpr std::size_t kDirectInputCapacity = 256;

struct DirectInput {
  ClientId from;
  std::string message;
};

using DirectInputChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, DirectInput)>;

}  // namespace velarin::app::session
