#pragma once
// What the shell keeps of a running session. Each operation queues one command and returns once it is
// queued (waiting while 32 are pending); whether it was carried out shows only in the session's log.
// Copies share the session; when the last copy is dropped the session shuts down as if stopped.
// Drop every handle before the runtime that carries the session is destroyed.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "session/command_queue.h"
#include "session/session_media.h"
#include "velarin/shared/result.h"

namespace velarin::app::session {

inline constexpr const char* kChannelClosed = "channel closed";

class HostHandle {
 public:
  HostHandle(std::string session_id, std::shared_ptr<CommandQueue> queue,
             std::shared_ptr<SessionMedia> streaming_manager);

  // The 36-character session id the server assigned.
  const std::string& session_id() const { return session_id_; }
  const std::shared_ptr<SessionMedia>& streaming_manager() const { return streaming_manager_; }

  boost::asio::awaitable<Status> admit(std::string to, PermissionLevel level) const;
  boost::asio::awaitable<Status> change_level(std::string to, PermissionLevel level) const;
  boost::asio::awaitable<Status> refuse(std::string to) const;
  boost::asio::awaitable<Status> kick_client(std::string client_id, std::optional<std::string> reason) const;
  boost::asio::awaitable<Status> start_webrtc(std::string client_id) const;
  // The named collaborator is told they drive; the one who drove before is told they no longer do.
  boost::asio::awaitable<Status> set_driver(std::optional<std::string> client_id) const;
  // Queues Stop; does not wait for the shutdown, and reports nothing once the session has ended.
  boost::asio::awaitable<void> stop() const;

 private:
  class Sender;
  boost::asio::awaitable<Status> queue(HostCommand command) const;

  std::string session_id_;
  std::shared_ptr<Sender> sender_;
  std::shared_ptr<SessionMedia> streaming_manager_;
};

}  // namespace velarin::app::session
