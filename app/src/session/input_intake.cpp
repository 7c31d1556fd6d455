// Remote input: injected only for collaborators whose granted level lets them control the host.

#include <algorithm>

#include "session/input_log_text.h"
#include "session/session.h"

namespace velarin::app::session {

namespace {

// How much a level lets a collaborator do to the host: Hidden and View Only alike control nothing,
// and neither does a collaborator without a level.
PermissionLevel control_of(std::optional<PermissionLevel> level) {
  return level ? std::max(*level, PermissionLevel::Observe) : PermissionLevel::Observe;
}

}  // namespace

void Session::set_level(const ClientId& peer, std::optional<PermissionLevel> level) {
  auto found = granted_levels_.find(peer);
  const auto before =
      control_of(found == granted_levels_.end() ? std::nullopt : std::optional(found->second));
  const auto after = control_of(level);
  if (level) {
    granted_levels_[peer] = *level;
  } else if (found != granted_levels_.end()) {
    granted_levels_.erase(found);
  }
  if (after < before) release_input(peer);
}

void Session::release_input(const ClientId& peer) {
  if (!r_.io.input) return;
  auto released = r_.io.input->release(peer);
  if (!released) host_log().error("Failed to release held input: {}", released.message());
}

void Session::release_all_input() {
  if (!r_.io.input) return;
  auto released = r_.io.input->release_all();
  if (!released) host_log().error("Failed to release held input: {}", released.message());
}

boost::asio::awaitable<void> Session::direct_input(DirectInput message) {
  // Only input events travel this way; the channel carries nothing the relay path would not take.
  const auto payload = nlohmann::json::parse(message.message, nullptr, /*allow_exceptions=*/false);
  auto read = relay::read_from_collaborator(payload);
  const auto* in = read.payload ? std::get_if<relay::Input>(&*read.payload) : nullptr;
  if (!in) {
    host_log().warn("Ignored a message from {} on its input channel: not an input event", message.from);
    co_return;
  }
  co_await input(message.from, *in);
}

boost::asio::awaitable<void> Session::input(ClientId from, const relay::Input& payload) {
  host_log().debug("Received input event from {}: {}", from, loggable_input_event(payload.event).dump());
  auto event = parse_input_event(payload.event);
  if (!event) {
    host_log().warn("Failed to parse input event: {}", event.message());
    co_return;
  }
  auto window = read_input_window(payload.event);
  if (!window) {
    host_log().warn("Failed to parse input event: {}", window.message());
    co_return;
  }
  auto level = granted_levels_.find(from);
  if (level == granted_levels_.end() || control_of(level->second) == PermissionLevel::Observe) co_return;
  if (!r_.io.input) co_return;
  const bool pointer = !std::holds_alternative<KeyDown>(*event) && !std::holds_alternative<KeyUp>(*event);
  if (*window && pointer) {
    // Aimed at a window: only one the host shares now, never another program's.
    std::vector<std::uint64_t> shared;
    if (r_.io.media) shared = co_await r_.io.media->capture_windows();
    if (std::find(shared.begin(), shared.end(), **window) == shared.end()) {
      host_log().warn("Dropped input aimed at window {}, which is not shared", **window);
      co_return;
    }
    auto injected = r_.io.input->inject_into(from, *event, **window);
    if (!injected) host_log().error("Failed to inject input: {}", injected.message());
    co_return;
  }
  auto injected = r_.io.input->inject(from, *event);
  if (!injected) host_log().error("Failed to inject input: {}", injected.message());
}

}  // namespace velarin::app::session
