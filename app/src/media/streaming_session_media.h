/*
 * Declares the adapter through which a session reaches its streaming manager by way of the
 * SessionMedia interface. It keeps no peer or window state of its own, only a shared pointer to
 * the manager, so what one call changes is seen by the next through the manager. Arguments are
 * taken by value because a coroutine may be suspended after the caller's variables are gone.
 */
#pragma once
// The session's media side over the streaming engine: every peer operation goes to the one
// StreamingManager of the session (which hops to its own worker threads for the WebRTC stack's
// blocking calls).

#include <memory>
#include <vector>

#include "session/session_media.h"
#include "streaming/manager.h"

namespace velarin::app::media {

class StreamingSessionMedia final : public session::SessionMedia,
                                    public std::enable_shared_from_this<StreamingSessionMedia> {
 public:
  explicit StreamingSessionMedia(std::shared_ptr<velarin::host::StreamingManager> manager);

  boost::asio::awaitable<Status> add_peer(ClientId peer) override;
  boost::asio::awaitable<Status> remove_peer(ClientId peer) override;
  boost::asio::awaitable<Result<std::string>> create_offer(ClientId peer) override;
  boost::asio::awaitable<Status> set_remote_answer(ClientId peer, relay::Answer answer) override;
  boost::asio::awaitable<Status> add_ice_candidate(ClientId peer, std::string candidate_init_json) override;
  boost::asio::awaitable<std::size_t> peer_count() override;
  boost::asio::awaitable<Status> start_capture_loop() override;
  boost::asio::awaitable<std::vector<session::LocalIceCandidate>> drain_ice_candidates(
      ClientId peer) override;
  boost::asio::awaitable<std::vector<std::uint64_t>> capture_windows() override;
  boost::asio::awaitable<bool> add_capture_window(std::uint64_t window_id) override;
  boost::asio::awaitable<bool> remove_capture_window(std::uint64_t window_id) override;
  boost::asio::awaitable<void> shutdown() override;
  void set_direct_input_sink(session::DirectInputSink sink) override;
  void set_peer_failed_sink(session::PeerFailedSink sink) override;

  // Gives access to what the interface does not offer, such as the configuration. The reference
  // lives only as long as this object; copy the pointer to keep the manager longer.
  const std::shared_ptr<velarin::host::StreamingManager>& manager() const { return manager_; }

 private:
  std::shared_ptr<velarin::host::StreamingManager> manager_;
};

}  // namespace velarin::app::media
