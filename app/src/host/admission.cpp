// Collaborators joining and leaving: the user interface hears of each, the media side gets or
// loses the collaborator's peer connection.

#include "host/session.h"

namespace velarin::app::host {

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
  if (!r_.parts.media) co_return;
  auto added = co_await r_.parts.media->add_peer(peer);
  if (!added) host_log().error("Failed to add peer: {}", added.message());
}

asio::awaitable<void> Session::peer_left(ClientId peer) {
  host_log().info("Peer left: {}", peer);
  if (r_.events) {
    auto emitted = r_.events->emit(kClientDisconnected, client_disconnected_payload(peer));
    (void)emitted;
  }
  granted_levels_.erase(peer);
  release_input(peer);
  if (!r_.parts.media) co_return;
  auto removed = co_await r_.parts.media->remove_peer(peer);
  if (!removed) host_log().warn("Failed to remove peer: {}", removed.message());
}

}  // namespace velarin::app::host
