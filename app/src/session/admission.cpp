// Collaborators joining and leaving: the user interface hears of each, the media side gets or
// loses the collaborator's peer connection. And what the host tells each of them: their level, which the
// session keeps to decide whose input it takes in, and who drives (at most one collaborator at a time).

#include "session/session.h"

namespace velarin::app::session {

namespace asio = boost::asio;

asio::awaitable<void> Session::peer_joined(ClientId peer) {
  host_log().info("Peer joined (pending approval): {}", peer);
  auto emitted = r_.events ? r_.events->emit(kClientConnected, client_connected_payload(peer))
                           : Status(make_error("No user interface to tell"));
  if (!emitted) {
    host_log().error("Failed to emit client_connected event: {}", emitted.message());
  } else {
    host_log().info("Emitted client_connected event for {}", peer);
  }
  if (!r_.io.media) co_return;
  auto added = co_await r_.io.media->add_peer(peer);
  if (!added) host_log().error("Failed to add peer: {}", added.message());
}

asio::awaitable<void> Session::peer_left(ClientId peer) {
  host_log().info("Peer left: {}", peer);
  if (r_.events) {
    auto emitted = r_.events->emit(kClientDisconnected, client_disconnected_payload(peer));
    (void)emitted;
  }
  granted_levels_.erase(peer);
  if (driver_ == peer) driver_.reset();
  release_input(peer);
  if (!r_.io.media) co_return;
  auto removed = co_await r_.io.media->remove_peer(peer);
  if (!removed) host_log().warn("Failed to remove peer: {}", removed.message());
}

std::optional<ClientId> Session::addressee(const std::string& to, const relay::FromHost& payload) {
  host_log().info("Sending relay to {}: {}", to, relay::to_json(payload).dump());
  auto id = ClientId::parse(to);
  if (!id) {
    host_log().warn("Invalid client ID: {}", to);
    return std::nullopt;
  }
  return *id;
}

asio::awaitable<void> Session::send_to(ClientId to, relay::FromHost payload) {
  std::string text = to_json(ClientMessage{relay::relay_to(to, payload)});
  auto sent = co_await r_.sender->send_text(std::move(text));
  (void)sent;
}

asio::awaitable<void> Session::admit(Admit command) {
  const relay::FromHost payload = relay::PermissionGranted{command.level};
  auto peer = addressee(command.to, payload);
  if (!peer) co_return;
  set_level(*peer, command.level);
  co_await send_to(*peer, payload);
}

asio::awaitable<void> Session::change_level(ChangeLevel command) {
  const relay::FromHost payload = relay::PermissionChanged{command.level};
  auto peer = addressee(command.to, payload);
  if (!peer) co_return;
  set_level(*peer, command.level);
  co_await send_to(*peer, payload);
}

asio::awaitable<void> Session::refuse(Refuse command) {
  const relay::FromHost payload = relay::PermissionDenied{};
  auto peer = addressee(command.to, payload);
  if (!peer) co_return;
  set_level(*peer, std::nullopt);
  co_await send_to(*peer, payload);
}

// The named collaborator is told they drive, after the one who drove before is told they no longer do;
// naming nobody tells the driver they no longer drive.
asio::awaitable<void> Session::set_driver(SetDriver command) {
  const relay::FromHost drives = relay::DriverStatus{true};
  const relay::FromHost no_longer = relay::DriverStatus{false};
  if (command.client_id) {
    auto peer = addressee(*command.client_id, drives);
    if (!peer) co_return;
    if (driver_ && *driver_ != *peer) {
      const ClientId former = *driver_;
      (void)addressee(former.to_string(), no_longer);
      co_await send_to(former, no_longer);
    }
    driver_ = *peer;
    co_await send_to(*peer, drives);
  } else if (driver_) {
    const ClientId former = *driver_;
    driver_.reset();
    (void)addressee(former.to_string(), no_longer);
    co_await send_to(former, no_longer);
  }
}

}  // namespace velarin::app::session
