#pragma once
// The session loop: the single reader of the signaling connection. It waits for the command queue,
// the keep-alive timer and the incoming frames, picks at random among those ready so none starves,
// and handles each item to the end before looking again.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "host/command_queue.h"
#include "host/session_media.h"
#include "host/session_timing.h"
#include "host/signaling_connection.h"
#include "host/signaling_sender.h"
#include "host/ui_events.h"

namespace velarin::app::host {

enum class SessionEnd {
  stopped,       // Stop or the last handle gone: media shut down, close frame sent
  disconnected,  // the server closed: media shut down, the page told ("session_ended")
  failed,        // the loop itself failed: the same as disconnected
};

struct SessionResources {
  std::shared_ptr<UiEventSink> events;
  std::shared_ptr<CommandQueue> queue;
  std::shared_ptr<SignalingConnection> connection;
  std::shared_ptr<SignalingSender> sender;
  SessionParts parts;
  SessionTiming timing;
};

// Runs on the connection's strand until the session ends.
boost::asio::awaitable<SessionEnd> run_session_loop(SessionResources resources);

}  // namespace velarin::app::host
