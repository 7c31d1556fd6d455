#pragma once
// Starting a hosting session: connect to the signaling server, register as host, have the media side
// assembled, start the session loop, hand back the handle.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/endpoint.h"
#include "session/host_handle.h"
#include "session/session_loop.h"
#include "session/session_media.h"
#include "session/session_timing.h"
#include "session/signaling_connection.h"
#include "session/ui_events.h"
#include "velarin/shared/result.h"

namespace velarin::app::session {

// Internal knobs with the product's values as defaults; there is no user-facing setting. Tests point
// the session at a local server, trust its throwaway CA and shorten the limits.
struct StartOptions {
  std::string endpoint{builtin_signaling_endpoint()};
  TlsTrust trust;
  SessionTiming timing;
  // Called once when the session loop has ended (tests observe how).
  std::function<void(SessionEnd)> on_session_end;
};

// Collaborator limit and session lifetime requested with a password-protected registration.
inline constexpr std::uint32_t kPasswordSessionMaxClients = 8;
inline constexpr std::uint64_t kPasswordSessionTimeoutSecs = 12 * 3600;

// Fails with the failing step's text (URL, network, TLS, WebSocket, JSON, "Server error: {} - {}",
// "Connection closed", the time limits' texts, or the media assembly's text).
boost::asio::awaitable<Result<HostHandle>> start_host(std::shared_ptr<UiEventSink> events,
                                                      std::vector<std::uint64_t> window_ids,
                                                      std::optional<std::string> password,
                                                      AssembleSessionMedia assemble_media,
                                                      StartOptions options = {});

}  // namespace velarin::app::session
