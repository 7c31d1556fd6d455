#pragma once
// The session's media side over the streaming engine: every peer operation goes to the one
// StreamingManager of the session (which hops to its own worker threads for the WebRTC stack's
// blocking calls).

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/session_media.h"
#include "streaming/manager.h"

namespace velarin::app::media {

class StreamingSessionMedia final : public host::SessionMedia,
                                    public std::enable_shared_from_this<StreamingSessionMedia> {
 public:
  explicit StreamingSessionMedia(std::shared_ptr<velarin::host::StreamingManager> manager);

  boost::asio::awaitable<Status> add_peer(ClientId peer) override;
  boost::asio::awaitable<Status> remove_peer(ClientId peer) override;
  boost::asio::awaitable<Result<std::string>> create_offer(ClientId peer) override;
  boost::asio::awaitable<Status> set_remote_answer(ClientId peer, std::string sdp) override;
  boost::asio::awaitable<Status> add_ice_candidate(ClientId peer, std::string candidate_init_json) override;
  boost::asio::awaitable<std::size_t> peer_count() override;
  boost::asio::awaitable<Status> start_capture_loop() override;
  // The session polls without waiting, while the manager takes candidates under the peer map's
  // writer lock, which the frame distributor may hold for a frame. So each call hands back what the
  // previous call's drain collected and starts the next drain in the background.
  std::vector<host::LocalIceCandidate> drain_ice_candidates(ClientId peer) override;
  boost::asio::awaitable<void> shutdown() override;

  const std::shared_ptr<velarin::host::StreamingManager>& manager() const { return manager_; }

 private:
  struct Collected {
    std::uint64_t generation = 0;  // bumped when the peer's connection is replaced or removed
    bool draining = false;
    std::vector<host::LocalIceCandidate> candidates;
  };
  void forget_candidates(const ClientId& peer);

  std::shared_ptr<velarin::host::StreamingManager> manager_;
  std::mutex mutex_;
  std::unordered_map<ClientId, Collected> collected_;
};

}  // namespace velarin::app::media
