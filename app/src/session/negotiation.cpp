// Relay payloads from collaborators and the host's side of the offer/answer/ICE exchange.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/input_log_text.h"
#include "session/session.h"

namespace velarin::app::session {

namespace asio = boost::asio;
using asio::use_awaitable;
using asio::experimental::as_tuple;

namespace {

std::string relay_text(const ClientId& to, const relay::FromHost& payload) {
  return to_json(ClientMessage{relay::relay_to(to, payload)});
}

}  // namespace

asio::awaitable<void> Session::relay_from(ClientId from, const nlohmann::json& payload) {
  host_log().info("Relay from {}: {}", from, loggable_payload(payload).dump());
  auto read = relay::read_from_collaborator(payload);
  if (!read.type) co_return;
  if (!read.known_type) {
    host_log().debug("Unknown relay type: {}", *read.type);
    co_return;
  }
  // A known type without what it needs is dropped without a word, as the collaborator's page never
  // sends one.
  if (!read.payload) co_return;
  if (auto* in = std::get_if<relay::Input>(&*read.payload)) {
    co_await input(from, *in);
  } else if (auto* a = std::get_if<relay::Answer>(&*read.payload)) {
    co_await answer(from, *a);
  } else if (auto* c = std::get_if<relay::IceCandidate>(&*read.payload)) {
    co_await remote_candidate(from, *c);
  } else if (std::holds_alternative<relay::OfferRequest>(*read.payload)) {
    co_await offer_again(from);
  }
}

// The collaborator keeps its place: told its level again (and that it drives, if it does), then a
// fresh connection and offer, with nothing asked of the host user.
asio::awaitable<void> Session::offer_again(ClientId peer) {
  auto level = granted_levels_.find(peer);
  if (level == granted_levels_.end()) {
    host_log().debug("Offer request from {}, who is not admitted", peer);
    co_return;
  }
  const relay::FromHost granted = relay::PermissionGranted{level->second};
  (void)addressee(peer.to_string(), granted);
  co_await send_to(peer, granted);
  if (driver_ == peer) {
    const relay::FromHost drives = relay::DriverStatus{true};
    (void)addressee(peer.to_string(), drives);
    co_await send_to(peer, drives);
  }
  if (!r_.io.media) co_return;
  auto removed = co_await r_.io.media->remove_peer(peer);
  if (!removed) host_log().warn("Failed to remove peer: {}", removed.message());
  auto added = co_await r_.io.media->add_peer(peer);
  if (!added) {
    host_log().error("Failed to add peer: {}", added.message());
    co_return;
  }
  co_await offer(peer);
}

asio::awaitable<void> Session::offer(ClientId peer) {
  auto& media = r_.io.media;
  if (!media) co_return;
  auto sdp = co_await media->create_offer(peer);
  if (!sdp) {
    host_log().error("Failed to create offer: {}", sdp.message());
    co_return;
  }
  std::string text = relay_text(peer, relay::Offer{std::move(*sdp)});
  auto sent = co_await r_.sender->send_text(std::move(text));
  if (!sent) {
    host_log().error("Failed to send offer: {}", sent.message());
  } else {
    host_log().info("Sent SDP offer to {}", peer);
  }
  start_candidate_polling(peer);

  // Once per session; a failed start is tried again at the next offer.
  if (capture_started_) co_return;
  const std::size_t peers = co_await media->peer_count();
  if (peers == 0) co_return;
  auto started = co_await media->start_capture_loop();
  if (!started) {
    host_log().error("Failed to start capture loop: {}", started.message());
    co_return;
  }
  capture_started_ = true;
  host_log().info("Started capture loop");
}

// Sends what the collaborator's connection has gathered up to now.
asio::awaitable<void> trickle_gathered(SessionMedia& media, SignalingSender& sender, ClientId peer) {
  auto drained = media.drain_ice_candidates(peer);
  auto candidates = co_await std::move(drained);
  for (auto& c : candidates) {
    host_log().info("Sending ICE candidate to {}: {}", peer, c.candidate);
    std::string text = relay_text(peer, c);
    auto sent = co_await sender.send_text(std::move(text));
    if (!sent) host_log().error("Failed to send ICE candidate: {}", sent.message());
  }
}

// Trickles the collaborator's local candidates for a fixed window after the offer; what was gathered
// just before the window closes still goes out.
asio::awaitable<void> poll_candidates(std::shared_ptr<SessionMedia> media,
                                      std::shared_ptr<SignalingSender> sender, SessionTiming timing,
                                      ClientId peer, std::shared_ptr<const bool> session_ended) {
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (*session_ended) co_return;
    co_await trickle_gathered(*media, *sender, peer);
    if (std::chrono::steady_clock::now() - start >= timing.ice_polling_window) break;
    pause.expires_after(timing.ice_polling_period);
    co_await pause.async_wait(as_tuple(use_awaitable));
  }
  host_log().debug("ICE candidate polling completed for {}", peer);
}

void Session::start_candidate_polling(ClientId peer) {
  asio::co_spawn(r_.connection->strand, poll_candidates(r_.io.media, r_.sender, r_.timing, peer, ended_),
                 asio::detached);
}

asio::awaitable<void> Session::answer(ClientId from, const relay::Answer& payload) {
  host_log().info("Received SDP answer from {}", from);
  if (!r_.io.media) co_return;
  auto set = co_await r_.io.media->set_remote_answer(from, payload);
  if (!set) host_log().error("Failed to set remote answer: {}", set.message());
}

asio::awaitable<void> Session::remote_candidate(ClientId from, const relay::IceCandidate& payload) {
  host_log().info("Received ICE candidate from {}", from);
  const auto init = relay::candidate_init_json(payload);
  host_log().debug("ICE candidate JSON: {}", init);
  if (!r_.io.media) co_return;
  auto added = co_await r_.io.media->add_ice_candidate(from, init);
  if (!added) host_log().error("Failed to add ICE candidate: {}", added.message());
}

}  // namespace velarin::app::session
