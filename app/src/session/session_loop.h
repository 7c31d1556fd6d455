#pragma once
// The session loop: the single reader of the signaling connection. It waits for the command queue,
// the keep-alive timer, the incoming frames and, after a drop, the outcome of resuming the session;
// picks at random among those ready so none starves, and handles each item to the end before looking
// again.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "session/command_queue.h"
#include "session/resume.h"
#include "session/session_media.h"
#include "session/session_timing.h"
#include "session/signaling_connection.h"
#include "session/signaling_sender.h"
#include "session/ui_events.h"

namespace velarin::app::session {

enum class SessionEnd {
  stopped,           // Stop or the last handle gone: media shut down, close frame sent if connected
  disconnected,      // the server closed, or could not be reached again in time: media shut down, the
                     // page told ("session_ended")
  server_restarted,  // the server reached again knew nothing of the session: the same, another reason
  failed,            // the loop itself failed: the same as disconnected
};

struct SessionResources {
  std::shared_ptr<UiEventSink> events;
  std::shared_ptr<CommandQueue> queue;
  std::shared_ptr<SignalingConnection> connection;
  std::shared_ptr<SignalingSender> sender;
  SessionIo io;
  SessionTiming timing;
  // Where to resume after a drop, with what the server handed out at registration; no token (or no
  // grace) means a drop ends the session.
  ServerTarget target;
  std::optional<std::string> resume_token;
  std::chrono::seconds resume_grace{0};
};

// Runs on the connection's strand until the session ends.
boost::asio::awaitable<SessionEnd> run_session_loop(SessionResources resources);

}  // namespace velarin::app::session
