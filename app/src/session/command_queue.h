#pragma once
// The session's bounded command queue (32 commands; senders wait for room) and the wake-up that
// tells the session loop something is ready. The queue carries an end marker (no command) when the
// last handle goes away, so commands queued before it are still carried out in order.

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <optional>

#include "session/host_command.h"

namespace velarin::app::session {

inline constexpr std::size_t kCommandQueueCapacity = 32;

using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using CommandChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                          std::optional<HostCommand>)>;

struct CommandQueue {
  template <class Executor>
  explicit CommandQueue(const Executor& executor)
      : commands(executor, kCommandQueueCapacity), wake(executor, 1) {}

  // A wake-up already pending stays pending; the loop looks at every source when it wakes.
  void poke() { wake.try_send(boost::system::error_code{}); }

  CommandChannel commands;
  WakeChannel wake;
};

}  // namespace velarin::app::session
