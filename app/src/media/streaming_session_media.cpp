/*
 * Passes the session's media calls on to one StreamingManager. It adds a little of its own: an
 * answer's accepts become the wishes the manager takes, and drained candidates are converted to
 * the session's type. The peer and capture operations are coroutines that finish when the
 * manager's do and hand back their results; the two sinks are set with plain calls that need no
 * awaiting. The manager pointer is used unchecked, so it must not be null.
 */
#include "media/streaming_session_media.h"

#include <exception>
#include <utility>

namespace velarin::app::media {

namespace asio = boost::asio;

StreamingSessionMedia::StreamingSessionMedia(std::shared_ptr<velarin::host::StreamingManager> manager)
    : manager_(std::move(manager)) {}

asio::awaitable<Status> StreamingSessionMedia::add_peer(ClientId peer) {
  co_return co_await manager_->add_peer(peer);
}

asio::awaitable<Status> StreamingSessionMedia::remove_peer(ClientId peer) {
  co_return co_await manager_->remove_peer(peer);
}

asio::awaitable<Result<std::string>> StreamingSessionMedia::create_offer(ClientId peer) {
  co_return co_await manager_->create_offer(peer);
}

// The wishes are worked out in a step of their own, then only the sdp is moved out of the answer,
// which the coroutine owns for as long as it runs.
asio::awaitable<Status> StreamingSessionMedia::set_remote_answer(ClientId peer, relay::Answer answer) {
  const auto wishes = velarin::host::wishes_from(answer.accepts);
  co_return co_await manager_->set_remote_answer(peer, std::move(answer.sdp), wishes);
}

asio::awaitable<Status> StreamingSessionMedia::add_ice_candidate(ClientId peer,
                                                                 std::string candidate_init_json) {
  co_return co_await manager_->add_ice_candidate(peer, std::move(candidate_init_json));
}

asio::awaitable<std::size_t> StreamingSessionMedia::peer_count() {
  co_return co_await manager_->peer_count();
}

asio::awaitable<Status> StreamingSessionMedia::start_capture_loop() {
  co_return co_await manager_->start_capture_loop();
}

// Awaited, not handed back from a background drain: each poll sends exactly what was gathered up to it,
// and a peer that is gone leaves nothing behind.
asio::awaitable<std::vector<session::LocalIceCandidate>> StreamingSessionMedia::drain_ice_candidates(
    ClientId peer) {
  // The strings are moved out of the manager's batch, so it is not read again afterwards; the
  // order is kept, and an empty batch gives an empty list.
  auto taken = co_await manager_->drain_ice_candidates(peer);
  std::vector<session::LocalIceCandidate> ready;
  ready.reserve(taken.size());
  for (auto& c : taken) ready.push_back({std::move(c.candidate), std::move(c.sdp_mid), c.sdp_mline_index});
  co_return ready;
}

asio::awaitable<std::vector<std::uint64_t>> StreamingSessionMedia::capture_windows() {
  co_return co_await manager_->capture_windows();
}

asio::awaitable<bool> StreamingSessionMedia::add_capture_window(std::uint64_t window_id) {
  co_return co_await manager_->add_capture_window(window_id);
}

asio::awaitable<bool> StreamingSessionMedia::remove_capture_window(std::uint64_t window_id) {
  co_return co_await manager_->remove_capture_window(window_id);
}

// The manager's result is discarded and a standard exception ends here, so a caller can go on with
// its own teardown after awaiting this.
asio::awaitable<void> StreamingSessionMedia::shutdown() {
  try {
    (void)co_await manager_->shutdown();
  } catch (const std::exception&) {
    // Shutdown reports nothing of its own failures.
  }
}

void StreamingSessionMedia::set_direct_input_sink(session::DirectInputSink sink) {
  manager_->set_direct_input_sink(std::move(sink));
}

void StreamingSessionMedia::set_peer_failed_sink(session::PeerFailedSink sink) {
  manager_->set_peer_failed_sink(std::move(sink));
}

}  // namespace velarin::app::media
