/*
 * Turns the calls on a host handle into commands on the session's bounded queue. Each call wraps
 * its arguments in a command and awaits queue(), which waits for room, sends and then wakes the
 * session loop. Success therefore means that the command was queued, not that it was carried out,
 * and a bad client id is not reported here. Copies of a handle share one Sender, whose destructor
 * ends the session when the last copy goes.
 */
#include "session/host_handle.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velarin::app::session {

namespace asio = boost::asio;
using asio::use_awaitable;
using asio::experimental::as_tuple;

// The sending end; its destruction (the last handle gone) queues the end marker behind whatever is
// still waiting, and so ends the session like Stop.
class HostHandle::Sender {
 public:
  explicit Sender(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
  ~Sender() {
    auto queue = queue_;
    // A destructor cannot wait, so the marker is first tried without waiting. This fails when the
    // queue is closed, where nothing is left to do, or when it is full, as with 32 commands
    // waiting.
    if (queue->commands.try_send(boost::system::error_code{}, std::nullopt)) {
      queue->poke();
      return;
    }
    if (!queue->commands.is_open()) return;
    // Full: wait for room like any other sender would.
    asio::co_spawn(
        queue->commands.get_executor(),
        [queue]() -> asio::awaitable<void> {
          // The coroutine holds the queue through its own shared pointer, because the Sender is
          // gone by the time room appears.
          auto [ec] = co_await queue->commands.async_send(boost::system::error_code{}, std::nullopt,
                                                          as_tuple(use_awaitable));
          if (!ec) queue->poke();
        },
        asio::detached);
  }
  CommandQueue& queue() const { return *queue_; }

 private:
  std::shared_ptr<CommandQueue> queue_;
};

HostHandle::HostHandle(std::string session_id, std::shared_ptr<CommandQueue> queue,
                       std::shared_ptr<SessionMedia> streaming_manager)
    : session_id_(std::move(session_id)),
      sender_(std::make_shared<Sender>(std::move(queue))),
      streaming_manager_(std::move(streaming_manager)) {}

// The handle must stay alive until this completes, as the queue is reached through its sender. The
// item always holds a command, since an empty one is the end marker.
asio::awaitable<Status> HostHandle::queue(HostCommand command) const {
  auto& q = sender_->queue();
  std::optional<HostCommand> item(std::move(command));
  auto [ec] =
      co_await q.commands.async_send(boost::system::error_code{}, std::move(item), as_tuple(use_awaitable));
  if (ec) co_return make_error(kChannelClosed);
  // Poked after the send, so the loop does not wake to an empty queue and miss the command.
  q.poke();
  co_return Status{};
}

// Commands are built as named values before the co_await: GCC 12 destroys brace-built temporaries
// inside an awaited expression twice.
asio::awaitable<Status> HostHandle::admit(std::string to, PermissionLevel level) const {
  HostCommand command = Admit{std::move(to), level};
  Status queued = co_await queue(std::move(command));
  co_return queued;
}

asio::awaitable<Status> HostHandle::change_level(std::string to, PermissionLevel level) const {
  HostCommand command = ChangeLevel{std::move(to), level};
  Status queued = co_await queue(std::move(command));
  co_return queued;
}

asio::awaitable<Status> HostHandle::refuse(std::string to) const {
  HostCommand command = Refuse{std::move(to)};
  Status queued = co_await queue(std::move(command));
  co_return queued;
}

asio::awaitable<Status> HostHandle::kick_client(std::string client_id,
                                                std::optional<std::string> reason) const {
  HostCommand command = Kick{std::move(client_id), std::move(reason)};
  Status queued = co_await queue(std::move(command));
  co_return queued;
}

asio::awaitable<Status> HostHandle::start_webrtc(std::string client_id) const {
  HostCommand command = StartWebRtc{std::move(client_id)};
  Status queued = co_await queue(std::move(command));
  co_return queued;
}

asio::awaitable<Status> HostHandle::set_driver(std::optional<std::string> client_id) const {
  HostCommand command = SetDriver{std::move(client_id)};
  Status queued = co_await queue(std::move(command));
  co_return queued;
}

// Stop takes its place behind the commands already queued. A closed queue is not reported, so
// calling this again after the session has ended does no harm.
asio::awaitable<void> HostHandle::stop() const {
  HostCommand command = Stop{};
  Status ignored = co_await queue(std::move(command));
  (void)ignored;
}

}  // namespace velarin::app::session
