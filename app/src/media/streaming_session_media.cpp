#include "media/streaming_session_media.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <utility>

namespace velarin::app::media {

namespace asio = boost::asio;

StreamingSessionMedia::StreamingSessionMedia(std::shared_ptr<velarin::host::StreamingManager> manager)
    : manager_(std::move(manager)) {}

asio::awaitable<Status> StreamingSessionMedia::add_peer(ClientId peer) {
  // Candidates still held for a replaced connection belong to nobody any more.
  forget_candidates(peer);
  co_return co_await manager_->add_peer(peer);
}

asio::awaitable<Status> StreamingSessionMedia::remove_peer(ClientId peer) {
  forget_candidates(peer);
  co_return co_await manager_->remove_peer(peer);
}

asio::awaitable<Result<std::string>> StreamingSessionMedia::create_offer(ClientId peer) {
  co_return co_await manager_->create_offer(peer);
}

asio::awaitable<Status> StreamingSessionMedia::set_remote_answer(ClientId peer, std::string sdp) {
  co_return co_await manager_->set_remote_answer(peer, std::move(sdp));
}

asio::awaitable<Status> StreamingSessionMedia::add_ice_candidate(ClientId peer, std::string candidate_init_json) {
  co_return co_await manager_->add_ice_candidate(peer, std::move(candidate_init_json));
}

asio::awaitable<std::size_t> StreamingSessionMedia::peer_count() { co_return co_await manager_->peer_count(); }

asio::awaitable<Status> StreamingSessionMedia::start_capture_loop() {
  co_return co_await manager_->start_capture_loop();
}

std::vector<host::LocalIceCandidate> StreamingSessionMedia::drain_ice_candidates(ClientId peer) {
  std::vector<host::LocalIceCandidate> ready;
  {
    std::lock_guard lock(mutex_);
    auto& held = collected_[peer];
    ready.swap(held.candidates);
    if (held.draining) return ready;
    held.draining = true;
  }
  auto drain = [self = shared_from_this(), peer]() -> asio::awaitable<void> {
    std::vector<velarin::host::IceCandidateData> taken;
    try {
      taken = co_await self->manager_->drain_ice_candidates(peer);
    } catch (const std::exception&) {
      // Nothing was taken; the next poll tries again.
    }
    std::lock_guard lock(self->mutex_);
    auto it = self->collected_.find(peer);
    if (it == self->collected_.end()) co_return;  // the peer went away meanwhile
    it->second.draining = false;
    for (auto& c : taken)
      it->second.candidates.push_back({std::move(c.candidate), std::move(c.sdp_mid), c.sdp_mline_index});
  };
  asio::co_spawn(manager_->executors().runtime, std::move(drain), asio::detached);
  return ready;
}

asio::awaitable<void> StreamingSessionMedia::shutdown() {
  {
    std::lock_guard lock(mutex_);
    collected_.clear();
  }
  try {
    (void)co_await manager_->shutdown();
  } catch (const std::exception&) {
    // Shutdown reports nothing of its own failures.
  }
}

void StreamingSessionMedia::forget_candidates(const ClientId& peer) {
  std::lock_guard lock(mutex_);
  collected_.erase(peer);
}

}  // namespace velarin::app::media
