// Remote input: injected only for collaborators whose granted level lets them control the host.

#include "host/session.h"

namespace velarin::app::host {

boost::asio::awaitable<void> Session::input(ClientId from, const nlohmann::json& payload) {
  auto it = payload.find("event");
  if (it == payload.end()) co_return;
  host_log().debug("Received input event from {}: {}", from, it->dump());
  auto event = parse_input_event(*it);
  if (!event) {
    host_log().warn("Failed to parse input event: {}", event.message());
    co_return;
  }
  auto level = granted_levels_.find(from);
  if (level == granted_levels_.end() || (level->second != "mix_control" && level->second != "interact")) co_return;
  if (!r_.parts.input) co_return;
  auto injected = r_.parts.input->inject(*event);
  if (!injected) host_log().error("Failed to inject input: {}", injected.message());
}

}  // namespace velarin::app::host
