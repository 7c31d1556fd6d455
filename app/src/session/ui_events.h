#pragma once
// The UI events the session emits to every page. The shell provides the sink.

#include <cstdint>
#include <string>
#include <string_view>

#include "velarin/shared/ids.h"
#include "velarin/shared/result.h"

namespace velarin::app::session {

inline constexpr std::string_view kClientConnected = "client_connected";
inline constexpr std::string_view kClientDisconnected = "client_disconnected";
// Sent when the session ends without the host asking: nobody can join it any more.
inline constexpr std::string_view kSessionEnded = "session_ended";
inline constexpr const char* kSessionLostReason = "The connection to the signaling server was lost";
inline constexpr const char* kSessionFailedReason = "The session ended after an internal error";
inline constexpr const char* kSessionRestartedReason =
    "The session ended because the signaling server restarted";
// The connection to the server dropped and the session tries to resume it; collaborators keep streaming.
inline constexpr std::string_view kServerReconnecting = "server_reconnecting";
// Resumed: the session is reachable again.
inline constexpr std::string_view kServerReconnected = "server_reconnected";

class UiEventSink {
 public:
  virtual ~UiEventSink() = default;
  // Broadcasts `event` with its JSON payload; fails with the shell's message.
  virtual Status emit(std::string_view event, const std::string& payload_json) = 0;
};

// "Remote " and the first 8 characters of the id text.
std::string display_name(const ClientId& client);
// {"id":"<36 chars>","name":"Remote xxxxxxxx"}
std::string client_connected_payload(const ClientId& client);
// {"client_id":"<36 chars>"}
std::string client_disconnected_payload(const ClientId& client);
// {"reason":"..."}
std::string session_ended_payload(std::string_view reason);
// {"seconds_left":n}
std::string server_reconnecting_payload(std::uint64_t seconds_left);

}  // namespace velarin::app::session
