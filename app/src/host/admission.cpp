// Collaborators joining and leaving: the user interface hears of each, the media side gets or
// loses the collaborator's peer connection. And who drives: at most one collaborator at a time.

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
  // Reached even when the event could not be emitted: the peer connection does not depend on the
  // user interface.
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
  // Grant and driver role are cleared before the co_await below, so nothing that runs during the
  // removal still finds them held by the departed peer.
  granted_levels_.erase(peer);
  if (driver_ == peer) driver_.reset();
  release_input(peer);
  if (!r_.parts.media) co_return;
  auto removed = co_await r_.parts.media->remove_peer(peer);
  if (!removed) host_log().warn("Failed to remove peer: {}", removed.message());
}

namespace {

SendRelay driver_notice(const ClientId& to, bool is_driver) {
  return SendRelay{to.to_string(), {{"is_driver", is_driver}, {"type", "DriverStatus"}}};
}

}  // namespace

// Only sends notices; driver_ is not assigned here but in note_driver. Without a client_id the
// current driver is told false, and with no driver nothing is sent.
asio::awaitable<void> Session::set_driver(SetDriver command) {
  if (command.client_id) {
    SendRelay named{std::move(*command.client_id), {{"is_driver", true}, {"type", "DriverStatus"}}};
    co_await send_relay(std::move(named));
  } else if (driver_) {
    SendRelay cleared = driver_notice(*driver_, false);
    co_await send_relay(std::move(cleared));
  }
}

// Records a change of driver. Going from A to B sends A is_driver false and then stores B; naming
// A again sends nothing, and false for a collaborator who is not driving leaves driver_ alone.
asio::awaitable<void> Session::note_driver(const ClientId& to, bool is_driver) {
  if (!is_driver) {
    if (driver_ == to) driver_.reset();
    co_return;
  }
  if (driver_ && *driver_ != to) {
    SendRelay former = driver_notice(*driver_, false);
    co_await send_relay(std::move(former));
  }
  driver_ = to;
}

}  // namespace velarin::app::host
