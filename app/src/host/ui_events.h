#pragma once
// The UI events the session emits to every page. The shell provides the sink.

#include <string>
#include <string_view>

#include "velarin/shared/ids.h"
#include "velarin/shared/result.h"

namespace velarin::app::host {

inline constexpr std::string_view kClientConnected = "client_connected";
inline constexpr std::string_view kClientDisconnected = "client_disconnected";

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

}  // namespace velarin::app::host
