/*
 * Records what a session does to its page, media and input, and lets a test wait for it or script
 * failures. Calls append text under a mutex; RecordingEvents, FakeMedia and EndProbe then notify a
 * condition variable that the wait functions block on. Readers return copies, so tests can walk a
 * list while the session goes on adding to it. In FakeMedia, fail() and throw_from() store an
 * outcome by operation name, and result_of() applies it after the call has been recorded.
 */
#include "support/host_fixtures.h"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/scripted_server.h"

namespace velarin::app::testing {

namespace asio = boost::asio;

// While a failure is set, the event is neither stored nor announced to waiters. Notifying after
// the lock is released spares a woken waiter from blocking on it again.
Status RecordingEvents::emit(std::string_view event, const std::string& payload_json) {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return make_error(*failure_);
    events_.emplace_back(std::string(event), payload_json);
  }
  changed_.notify_all();
  return {};
}

std::vector<std::pair<std::string, std::string>> RecordingEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Satisfied by at least `count` events, including those already there, so it may return at once.
// False means the limit ran out.
bool RecordingEvents::wait_for_count(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

void RecordingEvents::fail_with(std::string message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

// The sequence number is drawn under the lock, so list order and the order of drawing numbers
// agree.
void FakeMedia::record(std::string call) {
  {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(std::move(call), next_sequence());
  }
  changed_.notify_all();
}

// A scripted throw takes precedence over a scripted error for the same operation. It takes the
// lock itself, so the operations call it before locking.
Status FakeMedia::result_of(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  if (throws_.contains(operation)) throw std::runtime_error(operation + " threw");
  if (auto it = failures_.find(operation); it != failures_.end()) return make_error(it->second);
  return {};
}

void FakeMedia::fail(const std::string& operation, std::string message) {
  std::lock_guard lock(mutex_);
  failures_[operation] = std::move(message);
}

void FakeMedia::throw_from(const std::string& operation) {
  std::lock_guard lock(mutex_);
  throws_.insert(operation);
}

// Lifts only an error set by fail(); an operation named in throw_from() goes on throwing.
void FakeMedia::succeed(const std::string& operation) {
  std::lock_guard lock(mutex_);
  failures_.erase(operation);
}

// Appends behind candidates still waiting for this peer, and creates the entry for a new peer.
void FakeMedia::queue_candidates(ClientId peer, std::vector<session::LocalIceCandidate> candidates) {
  std::lock_guard lock(mutex_);
  auto& queued = candidates_[peer];
  queued.insert(queued.end(), candidates.begin(), candidates.end());
}

// The call is recorded before the gate, so a test can wait for it and know the operation has
// begun. The outcome is looked up after the gate, so a failure set while it is held still applies.
// as_tuple delivers a closed gate as a value instead of an exception.
asio::awaitable<Status> FakeMedia::add_peer(ClientId peer) {
  record("add_peer " + peer.to_string());
  if (hold_add_peer_) {
    co_await gate_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  }
  auto result = result_of("add_peer");
  if (result) {
    std::lock_guard lock(mutex_);
    ++peers_;
  }
  co_return result;
}

asio::awaitable<Status> FakeMedia::remove_peer(ClientId peer) {
  record("remove_peer " + peer.to_string());
  auto result = result_of("remove_peer");
  if (result) {
    std::lock_guard lock(mutex_);
    // The check keeps a removal without a matching add at 0 instead of wrapping the count around.
    if (peers_ > 0) --peers_;
  }
  co_return result;
}

asio::awaitable<Result<std::string>> FakeMedia::create_offer(ClientId peer) {
  record("create_offer " + peer.to_string());
  auto result = result_of("create_offer");
  if (!result) co_return result.error();
  // Locked only after the last step that could throw or fail; the offer is copied into the result
  // before the lock goes.
  std::lock_guard lock(mutex_);
  co_return offer_;
}

void FakeMedia::set_direct_input_sink(session::DirectInputSink sink) {
  std::lock_guard lock(mutex_);
  direct_input_ = std::move(sink);
}

void FakeMedia::set_peer_failed_sink(session::PeerFailedSink sink) {
  std::lock_guard lock(mutex_);
  peer_failed_ = std::move(sink);
}

// False means no sink has been set. The sink runs with the lock held, so it must not wait for
// another thread that needs this object.
bool FakeMedia::fail_peer(const ClientId& peer) {
  std::lock_guard lock(mutex_);
  if (!peer_failed_) return false;
  peer_failed_(peer);
  return true;
}

// The same rules hold as for fail_peer(): false without a sink, and the sink runs under the lock.
bool FakeMedia::send_direct_input(const ClientId& from, std::string message) {
  std::lock_guard lock(mutex_);
  if (!direct_input_) return false;
  direct_input_(from, std::move(message));
  return true;
}

asio::awaitable<Status> FakeMedia::set_remote_answer(ClientId peer, relay::Answer answer) {
  // The SDP is part of the recorded text, so a test has to wait for the whole string, not just the
  // operation and the peer.
  record("set_remote_answer " + peer.to_string() + " " + answer.sdp);
  co_return result_of("set_remote_answer");
}

asio::awaitable<Status> FakeMedia::add_ice_candidate(ClientId peer, std::string candidate_init_json) {
  record("add_ice_candidate " + peer.to_string() + " " + candidate_init_json);
  co_return result_of("add_ice_candidate");
}

asio::awaitable<std::size_t> FakeMedia::peer_count() {
  // Recorded before locking because record() takes the same lock.
  record("peer_count");
  std::lock_guard lock(mutex_);
  co_return peers_;
}

asio::awaitable<Status> FakeMedia::start_capture_loop() {
  record("start_capture_loop");
  co_return result_of("start_capture_loop");
}

asio::awaitable<std::vector<session::LocalIceCandidate>> FakeMedia::drain_ice_candidates(ClientId peer) {
  record("drain " + peer.to_string());
  std::lock_guard lock(mutex_);
  auto it = candidates_.find(peer);
  if (it == candidates_.end()) co_return std::vector<session::LocalIceCandidate>{};
  // The exchange leaves an empty list behind, so each queued candidate is handed out once. A peer
  // without an entry also gets an empty list.
  co_return std::exchange(it->second, {});
}

asio::awaitable<std::vector<std::uint64_t>> FakeMedia::capture_windows() {
  std::lock_guard lock(mutex_);
  co_return windows_;
}

asio::awaitable<bool> FakeMedia::add_capture_window(std::uint64_t window_id) {
  std::lock_guard lock(mutex_);
  // Keeps window ids unique: adding 4711 twice gives true, then false, with one entry.
  if (std::find(windows_.begin(), windows_.end(), window_id) != windows_.end()) co_return false;
  windows_.push_back(window_id);
  co_return true;
}

asio::awaitable<bool> FakeMedia::remove_capture_window(std::uint64_t window_id) {
  std::lock_guard lock(mutex_);
  // std::erase returns how many entries it removed, so an unknown id gives false.
  co_return std::erase(windows_, window_id) > 0;
}

asio::awaitable<void> FakeMedia::shutdown() {
  record("shutdown");
  co_return;
}

std::vector<std::string> FakeMedia::calls() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& c : calls_) out.push_back(c.first);
  return out;
}

std::vector<std::string> FakeMedia::calls_except_drains() const {
  std::vector<std::string> out;
  // Works on the copy from calls(), so no lock is needed here. The trailing space in the prefix
  // limits the match to the text drain_ice_candidates() records.
  for (auto& c : calls())
    if (c.rfind("drain ", 0) != 0) out.push_back(c);
  return out;
}

// Matches the whole text and gives the number of the first such call, or 0 when there is none.
// Comparing two numbers shows which call came first.
long FakeMedia::sequence_of(const std::string& call) const {
  std::lock_guard lock(mutex_);
  for (auto& c : calls_)
    if (c.first == call) return c.second;
  return 0;
}

// Also matches a call recorded earlier, so a test may act first and wait afterwards.
bool FakeMedia::wait_for_call(const std::string& call, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (auto& c : calls_)
      if (c.first == call) return true;
    return false;
  });
}

// The sender is not recorded, so tests can check what was injected but not for whom.
Status FakeInput::inject(const ClientId&, const InputEvent& event) {
  std::lock_guard lock(mutex_);
  injected_.push_back(debug(event));
  return {};
}

Status FakeInput::inject_into(const ClientId&, const InputEvent& event, std::uint64_t window) {
  std::lock_guard lock(mutex_);
  // For window 4711 the entry is the event's text followed by " in window 4711", which sets it
  // apart from a plain inject().
  injected_.push_back(debug(event) + " in window " + std::to_string(window));
  return {};
}

Status FakeInput::release(const ClientId& from) {
  std::lock_guard lock(mutex_);
  injected_.push_back("release " + from.to_string());
  return {};
}

Status FakeInput::release_all() {
  std::lock_guard lock(mutex_);
  injected_.push_back("release all");
  return {};
}

std::vector<std::string> FakeInput::injected() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

// The callback holds a share of the state, not a pointer to the probe, so it may still run after
// the probe is gone. A second call would replace the stored reason.
std::function<void(session::SessionEnd)> EndProbe::callback() {
  return [state = state_](session::SessionEnd end) {
    {
      std::lock_guard lock(state->mutex);
      state->end = end;
    }
    state->changed.notify_all();
  };
}

std::optional<session::SessionEnd> EndProbe::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The result of the wait is not needed, because an empty `end` already tells that time ran out.
  // The reason is not cleared, so later waits return it at once.
  state_->changed.wait_for(lock, limit, [&] { return state_->end.has_value(); });
  return state_->end;
}

}  // namespace velarin::app::testing
