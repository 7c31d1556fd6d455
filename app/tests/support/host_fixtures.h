#pragma once
// The host side of session tests: a multi-threaded runtime like the product's, a recording UI event
// sink, a media side that records what the session asks of it, and a probe for the loop's end.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "session/session_loop.h"
#include "session/session_media.h"
#include "session/ui_events.h"
#include "testing/runtime.h"

namespace velarin::app::testing {

using velarin::host::testing::as_optional;

// Two threads, like the product's runtime.
struct Runtime : velarin::host::testing::Runtime {
  Runtime() : velarin::host::testing::Runtime(2) {}
};

class RecordingEvents : public session::UiEventSink {
 public:
  Status emit(std::string_view event, const std::string& payload_json) override;
  std::vector<std::pair<std::string, std::string>> events() const;
  bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  void fail_with(std::string message);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::optional<std::string> failure_;
};

// Records each call as one line ("add_peer <id>", "shutdown", ...) with a sequence number; results
// can be set per operation.
class FakeMedia : public session::SessionMedia {
 public:
  explicit FakeMedia(boost::asio::any_io_executor executor, std::vector<std::uint64_t> windows = {})
      : windows_(std::move(windows)), gate_(executor, 64) {}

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
  // What the stack reports when a collaborator's connection fails; false when no sink is set.
  bool fail_peer(const ClientId& peer);

  // What a collaborator's "input" channel would hand over; false when no sink is set.
  bool send_direct_input(const ClientId& from, std::string message);

  std::vector<std::string> calls() const;
  std::vector<std::string> calls_except_drains() const;
  long sequence_of(const std::string& call) const;  // 0 when never made
  bool wait_for_call(const std::string& call,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // add_peer waits for release_add_peer, keeping the session loop busy.
  void hold_add_peer() { hold_add_peer_ = true; }
  void release_add_peer() { gate_.try_send(boost::system::error_code{}); }
  void fail(const std::string& operation, std::string message);
  void succeed(const std::string& operation);
  // The operation throws instead of returning (a fault the loop must survive with its clean-up).
  void throw_from(const std::string& operation);
  void set_offer(std::string sdp) { offer_ = std::move(sdp); }
  void queue_candidates(ClientId peer, std::vector<session::LocalIceCandidate> candidates);

 private:
  void record(std::string call);
  Status result_of(const std::string& operation) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, long>> calls_;
  std::map<std::string, std::string> failures_;
  std::set<std::string> throws_;
  std::map<ClientId, std::vector<session::LocalIceCandidate>> candidates_;
  std::size_t peers_ = 0;
  std::vector<std::uint64_t> windows_;
  std::string offer_ = "v=0 offer";
  bool hold_add_peer_ = false;
  session::DirectInputSink direct_input_;
  session::PeerFailedSink peer_failed_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_;
};

// Records each injected event in debug form, and releases as "release <client id>" / "release all".
class FakeInput : public session::SessionInput {
 public:
  Status inject(const ClientId& from, const InputEvent& event) override;
  Status inject_into(const ClientId& from, const InputEvent& event, std::uint64_t window) override;
  Status release(const ClientId& from) override;
  Status release_all() override;
  std::vector<std::string> injected() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> injected_;
};

class EndProbe {
 public:
  std::function<void(session::SessionEnd)> callback();
  std::optional<session::SessionEnd> wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<session::SessionEnd> end;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velarin::app::testing
