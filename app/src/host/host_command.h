#pragma once
// What the shell asks of a running session. Client ids travel as the shell gave them; the session
// loop parses them when it carries the command out.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

namespace velarin::app::host {

struct SendRelay {
  std::string to;
  nlohmann::json payload;
};
struct Kick {
  std::string client_id;
  std::optional<std::string> reason;
};
struct StartWebRtc {
  std::string client_id;
};
// Names the driver (none: nobody drives).
struct SetDriver {
  std::optional<std::string> client_id;
};
struct Stop {};

using HostCommand = std::variant<SendRelay, Kick, StartWebRtc, SetDriver, Stop>;

}  // namespace velarin::app::host
