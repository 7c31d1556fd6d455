/*
 * Runs a remote participant that joins a session, answers the host's offers and records what it
 * receives. One io thread owns the signaling socket, its outbox and the peer; run reads server
 * messages there and dispatches them. Media comes in through the peer's callback and changes the
 * shared state under the mutex. Public calls either copy that state under the mutex or post work
 * to the io thread. start returns a collaborator once the server confirms the join, and stop must
 * join the thread before Impl is destroyed, because handlers hold plain pointers to it.
 */
#include "collaborator/test_collaborator.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "collaborator/relay_payloads.h"
#include "collaborator/secure_socket.h"
#include "network/peer_factory.h"
#include "testing/answering_peer.h"
#include "velarin/shared/messages.h"

namespace velarin::collaborator {
namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kCandidatePoll = std::chrono::milliseconds(50);
constexpr auto kCloseTimeout = std::chrono::seconds(2);
// Beast fails the read of a longer message, which ends the reading loop.
constexpr std::size_t kMaxSignalingMessage = 4u << 20;

// Joins several lambdas into one callable, so std::visit picks the one matching the type held.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;
}  // namespace

struct TestCollaborator::Impl {
  // Declared first so it outlives everything that uses its executor.
  asio::io_context io{1};
  // Keeps io.run from returning while nothing is pending, so calls posted after the reading loop
  // has ended are still carried out.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;

  CollaboratorOptions options;
  std::shared_ptr<host::PeerFactory> factory;

  // Mutable, as the const getters and wait_until lock it too.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  CollaboratorState st;        // under mutex
  MediaReceiver receiver;      // under mutex
  bool session_ended = false;  // under mutex: the reading loop returned
  // compose and acks are set before the thread starts and not changed afterwards, so they are read
  // without the mutex. Acknowledgements are sent from compose_from, so acks has no effect without
  // compose.
  bool compose = false;
  bool acks = false;
  PictureComposer composer;                                    // under mutex
  std::map<std::uint64_t, std::deque<Picture>> kept_pictures;  // under mutex
  std::deque<double> picture_ages;                             // under mutex

  // The caller holds the mutex. The age is wall-clock time minus the host's timestamp: 1000250 -
  // 1000000 gives 250 ms. It comes out negative when the host's clock is ahead, which is why both
  // sides are converted to double before subtracting.
  void note_age(std::uint64_t timestamp_ms) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    if (picture_ages.size() == TestCollaborator::kKeptAges) picture_ages.pop_front();
    picture_ages.push_back(static_cast<double>(now.count()) - static_cast<double>(timestamp_ms));
  }

  // Owned by the io thread.
  std::unique_ptr<SecureSocket> ws;
  std::deque<std::string> outbox;
  bool writing = false;
  bool close_requested = false;
  bool stopping = false;
  std::unique_ptr<host::AnsweringPeer> peer;
  std::vector<std::string> early_candidates;  // host candidates that came before an offer
  // The host lets us in again before it offers a fresh connection (its old one failed); an offer
  // without that renegotiates the connection we have.
  bool fresh_connection_next = false;
  bool polling = false;
  // Empty once the outcome of the join has been reported.
  std::optional<std::promise<Status>> join_result;

  // Changes the state under the mutex, then wakes the waiters after releasing it. The function
  // passed in must not lock the mutex again, as it is not recursive.
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f(st);
    }
    changed.notify_all();
  }

  // The first outcome wins and later calls do nothing, since a promise can be set only once. That
  // lets run report a failure at its end without checking whether the join had succeeded.
  void report_join(Status status) {
    if (!join_result) return;
    join_result->set_value(std::move(status));
    join_result.reset();
  }

  void enqueue(std::string text) {
    outbox.push_back(std::move(text));
    kick_writer();
  }

  // Text queued before the socket exists waits in the outbox. While a writer runs, no second one
  // starts; the running loop picks up the new text.
  void kick_writer() {
    if (writing || !ws) return;
    writing = true;
    asio::co_spawn(io, write_loop(), asio::detached);
  }

  // One write at a time, close last: the socket allows a single write operation in flight.
  asio::awaitable<void> write_loop() {
    while (ws && !outbox.empty()) {
      ws->text(true);
      // The buffer refers to the string in the queue, so the entry may be removed only after the
      // write has finished.
      auto [ec, n] = co_await ws->async_write(asio::buffer(outbox.front()), use_tuple);
      if (ec) {
        outbox.clear();
        break;
      }
      outbox.pop_front();
    }
    // Reached with an empty outbox, so what was queued before the stop request goes out ahead of
    // the close frame.
    if (ws && close_requested) {
      close_requested = false;
      co_await ws->async_close(beast::websocket::close_code::normal, use_tuple);
    }
    writing = false;
  }

  void send_to_host(const ClientId& host, nlohmann::json payload) {
    enqueue(to_json(ClientMessage{client::Relay{host, std::move(payload)}}));
  }

  // Returns a copy, so the lock is not held while the caller sends or suspends.
  std::optional<ClientId> host_id() {
    std::lock_guard lock(mutex);
    return st.host_id;
  }

  // Frame, counters and picture change under one lock, so a waiter never sees a frame counted
  // whose picture has not been handled yet.
  void on_media(std::span<const std::uint8_t> message) {
    {
      std::lock_guard lock(mutex);
      std::shared_ptr<const host::CompleteFrame> frame_for_picture;
      if (auto frame = receiver.on_message(message)) {
        ++st.frames_by_window[frame->window_id];
        auto& sizes = st.sizes_by_window[frame->window_id];
        std::string size = fmt::format("{}x{}", frame->width, frame->height);
        // Records changes of size, not every frame: 800x600, 800x600, 1024x768, 800x600 leaves
        // three entries.
        if (sizes.empty() || sizes.back() != size) sizes.push_back(std::move(size));
        st.last_frame = std::make_shared<const host::CompleteFrame>(std::move(*frame));
        frame_for_picture = st.last_frame;
        note_age(st.last_frame->timestamp_ms);
      }
      // Called even without a frame, because the message may have completed a pass that waits in
      // the receiver.
      if (compose) compose_from(frame_for_picture);
      st.media = receiver.counters();
    }
    changed.notify_all();
  }

  // Under mutex: draws what completed onto the window's picture, keeps it, and acknowledges it.
  void compose_from(const std::shared_ptr<const host::CompleteFrame>& frame) {
    std::optional<std::uint64_t> window;
    std::uint32_t sequence = 0;
    if (frame) {
      // A frame that does not decode leaves window unset, so it is neither kept nor acknowledged.
      // The same goes for a refused pass.
      if (composer.show_frame(frame->window_id, frame->sequence, frame->width, frame->height, frame->jpeg)) {
        window = frame->window_id;
        sequence = frame->sequence;
      }
    }
    if (auto pass = receiver.take_pass()) {
      if (composer.apply_pass(*pass)) {
        ++st.passes_applied;
        note_age(pass->timestamp_ms);
        window = pass->window_id;
        sequence = pass->sequence;
      } else {
        ++st.passes_refused;
      }
    }
    if (!window) return;
    auto& kept = kept_pictures[*window];
    if (kept.size() == TestCollaborator::kKeptPictures) kept.pop_front();
    // A full copy, since the composer goes on drawing into its own picture. The pointer is not
    // null here because the window has just been drawn.
    kept.push_back(*composer.picture(*window));
    if (!acks) return;
    ++st.acks_sent;
    // The peer belongs to the io thread, so the acknowledgement is posted there; by the time it
    // runs the peer may be gone.
    asio::post(io, [this, sequence] {
      if (peer) (void)peer->send_input(fmt::format(R"({{"sequence":{},"type":"Ack"}})", sequence));
    });
  }

  Status ensure_peer() {
    if (peer) return {};
    auto created = host::AnsweringPeer::create(options.ice, factory,
                                               [this](std::span<const std::uint8_t> message, bool binary) {
                                                 // Text messages on the channel are ignored; only
                                                 // binary ones carry media.
                                                 if (binary) on_media(message);
                                               });
    if (!created) return created.error();
    peer = std::move(*created);
    return {};
  }

  // The peer must exist. A refused candidate is counted and does not end the connection.
  void add_host_candidate(const std::string& init) {
    const Status added = peer->add_ice_candidate(init);
    update([&](CollaboratorState& s) { added ? ++s.candidates_added : ++s.candidates_refused; });
  }

  // Handles first offers and renegotiations alike. The peer is created or replaced if needed, the
  // answer is queued, and only then are the waiting candidates added. A failure becomes a notice
  // and leaves the session running.
  void on_offer(const ClientId& from, const std::string& sdp) {
    update([](CollaboratorState& s) { ++s.offers; });
    if (peer && std::exchange(fresh_connection_next, false)) {
      (void)peer->close();
      peer.reset();
    }
    if (auto st = ensure_peer(); !st) {
      update([&](CollaboratorState& s) {
        s.notices.push_back("Cannot create peer connection: " + st.message());
      });
      return;
    }
    auto answer = peer->answer(sdp);
    if (!answer) {
      update([&](CollaboratorState& s) { s.notices.push_back("Cannot answer offer: " + answer.message()); });
      return;
    }
    send_to_host(from, answer_payload(std::move(*answer), options.accepts));
    update([](CollaboratorState& s) { ++s.answers_sent; });
    // The exchange empties the list, so a later offer does not add the same candidates again.
    for (const auto& init : std::exchange(early_candidates, {})) add_host_candidate(init);
    // Later offers must not start a second polling loop beside the running one.
    if (!polling) {
      polling = true;
      asio::co_spawn(io, poll_peer(), asio::detached);
    }
  }

  // Trickles our candidates and watches the channel until the collaborator stops.
  asio::awaitable<void> poll_peer() {
    asio::steady_timer timer(io);
    while (!stopping && peer) {
      // Candidates are drained only once the host is known; until then they stay with the peer.
      if (auto host = host_id()) {
        for (const auto& init : peer->drain_ice_candidates()) {
          auto payload = candidate_payload(init);
          if (!payload) continue;
          send_to_host(*host, std::move(*payload));
          update([](CollaboratorState& s) { ++s.candidates_sent; });
        }
      }
      // Open once, and closed for good when the host ends it.
      const bool open = peer->wait_for_channel_open(std::chrono::milliseconds(0)) &&
                        !peer->wait_for_channel_closed(std::chrono::milliseconds(0));
      // Updates only on a change, so waiters are not woken every 50 ms for nothing.
      if (open != state_channel_open()) update([&](CollaboratorState& s) { s.channel_open = open; });
      timer.expires_after(kCandidatePoll);
      co_await timer.async_wait(use_tuple);
    }
  }

  bool state_channel_open() {
    std::lock_guard lock(mutex);
    return st.channel_open;
  }

  void on_relay(const server::Relay& relay) {
    update([&](CollaboratorState& s) {
      // The first sender of a relay is taken as the host, even if its payload cannot be read;
      // later senders do not replace it.
      if (!s.host_id) s.host_id = relay.from;
    });
    auto read = relay::read_from_host(relay.payload);
    if (!read.payload) {
      // An IceCandidate without candidate text is a candidate we cannot take; the rest we do not know.
      const bool candidate = read.type == std::optional<std::string>("IceCandidate");
      update([&](CollaboratorState& s) { ++(candidate ? s.candidates_refused : s.unknown_relays); });
      return;
    }
    std::visit(Overloaded{
                   [&](const relay::Offer& p) { on_offer(relay.from, p.sdp); },
                   [&](const relay::IceCandidate& p) {
                     // Converted to the stack's text form first, so early and immediate candidates
                     // take the same path.
                     auto init = relay::candidate_init_json(p);
                     if (!peer) {
                       early_candidates.push_back(std::move(init));
                     } else {
                       add_host_candidate(init);
                     }
                   },
                   [&](const relay::PermissionGranted& p) {
                     if (peer) fresh_connection_next = true;
                     on_level(*read.type, p.permission);
                   },
                   [&](const relay::PermissionChanged& p) { on_level(*read.type, p.permission); },
                   [&](const relay::PermissionDenied&) {
                     // A denial clears the level held, and on_level clears the denial, so the two
                     // are not set together.
                     update([&](CollaboratorState& s) {
                       s.permission.reset();
                       s.denied = true;
                       s.notices.push_back(*read.type);
                     });
                   },
                   [&](const relay::DriverStatus& p) {
                     update([&](CollaboratorState& s) {
                       s.is_driver = p.is_driver;
                       s.notices.push_back(fmt::format("{} {}", *read.type, p.is_driver));
                     });
                   },
               },
               *read.payload);
  }

  void on_level(const std::string& type, PermissionLevel level) {
    update([&](CollaboratorState& s) {
      s.permission = level;
      s.denied = false;
      s.notices.push_back(fmt::format("{} {}", type, level));
    });
  }

  // Drives the join: Registered triggers JoinSession, and SessionStatus completes it. Message
  // types without a handler here are ignored.
  void on_server_message(const ServerMessage& message) {
    std::visit(Overloaded{
                   [&](const server::Registered& m) {
                     update([&](CollaboratorState& s) { s.client_id = m.client_id; });
                     auto session = SessionId::parse(options.session_id);
                     if (!session) {
                       // A code that does not parse fails the join here, without asking the
                       // server.
                       report_join(make_error(fmt::format("Invalid session code: {}", options.session_id)));
                       return;
                     }
                     enqueue(to_json(ClientMessage{client::JoinSession{*session, options.password}}));
                   },
                   [&](const server::SessionStatus&) {
                     update([](CollaboratorState& s) { s.joined = true; });
                     report_join({});
                   },
                   [&](const server::Error& m) {
                     const std::string text = fmt::format("{} - {}", m.code, m.message);
                     update([&](CollaboratorState& s) { s.notices.push_back("error " + text); });
                     // Fails a join still pending; after the join, the error is kept only as a
                     // notice.
                     report_join(make_error(text));
                   },
                   [&](const server::Kicked& m) {
                     // Only recorded; reading goes on until the connection itself ends.
                     update([&](CollaboratorState& s) {
                       s.kicked = true;
                       s.kick_reason = m.reason;
                       s.notices.push_back("kicked " + m.reason.value_or(""));
                     });
                   },
                   [&](const server::Relay& m) { on_relay(m); },
                   [](const auto&) {},
               },
               message);
  }

  // The whole life of the signaling connection: connect, register, then read until an error. Each
  // way out calls report_join before finish, so start is released and waiters see the end.
  asio::awaitable<void> run(ServerEndpoint endpoint, std::shared_ptr<asio::ssl::context> tls) {
    auto connected = co_await connect_secure(endpoint, tls);
    if (!connected) {
      report_join(connected.error());
      finish(connected.message());
      co_return;
    }
    ws = std::move(*connected);
    ws->read_message_max(kMaxSignalingMessage);
    enqueue(to_json(
        ClientMessage{client::Register{ClientType::Remote, std::nullopt, std::nullopt, kProtocolVersion}}));

    beast::flat_buffer buffer;
    std::string reason = "Signaling connection closed";
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
      if (ec) {
        // A regular WebSocket close keeps the plain reason; other errors add their own text.
        if (ec != beast::websocket::error::closed) reason = "Signaling connection lost: " + ec.message();
        break;
      }
      if (!ws->got_text()) {
        // async_read appends to the buffer, so even a skipped message must be consumed or it would
        // be joined to the next.
        buffer.consume(buffer.size());
        continue;
      }
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      auto message = parse_server_message(text);
      if (!message) {
        update([&](CollaboratorState& s) { s.notices.push_back("unreadable " + message.message()); });
        continue;
      }
      on_server_message(*message);
    }
    report_join(make_error(reason));
    // An end we asked for ourselves leaves the failure text empty.
    finish(stopping ? "" : reason);
  }

  void finish(const std::string& failure) {
    {
      std::lock_guard lock(mutex);
      st.connection_closed = true;
      // Keeps the first failure text. session_ended is what stop waits for.
      if (st.failure.empty()) st.failure = failure;
      session_ended = true;
    }
    changed.notify_all();
  }

  // On the io thread.
  void begin_stop() {
    stopping = true;
    if (peer) (void)peer->close();
    if (ws) {
      // Bounds the close, so a server that does not respond cannot hold the socket open.
      beast::get_lowest_layer(*ws).expires_after(kCloseTimeout);
      close_requested = true;
      kick_writer();
    }
  }

  // May be called again: the thread is no longer joinable after the first call. It must not run on
  // the io thread, which cannot join itself.
  void stop() {
    if (!thread.joinable()) return;
    asio::post(io, [this] { begin_stop(); });
    {
      std::unique_lock lock(mutex);
      // Waits up to 3 seconds, one more than the close timeout, so a slow close can still end the
      // reading loop by itself. After that the io context is stopped regardless.
      changed.wait_for(lock, kCloseTimeout + std::chrono::seconds(1), [&] { return session_ended; });
    }
    work.reset();
    io.stop();
    // From here no handler runs, so the objects the io thread owned can be destroyed on this one.
    thread.join();
    peer.reset();  // not on the stack's threads, after the last callback could have used us
    ws.reset();
  }
};

TestCollaborator::TestCollaborator(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestCollaborator::~TestCollaborator() {
  stop();
}

// Checks the URL, trust anchors and factory before any thread exists, so those errors need no
// cleanup. It then blocks until the join succeeds, fails or times out; in the last two cases the
// collaborator is stopped before the error is returned.
Result<std::unique_ptr<TestCollaborator>> TestCollaborator::start(CollaboratorOptions options) {
  auto endpoint = parse_server_url(options.server_url);
  if (!endpoint) return endpoint.error();
  auto tls = make_tls_context(options.ca_file);
  if (!tls) return tls.error();

  auto impl = std::make_shared<Impl>();
  impl->factory = options.factory;
  if (!impl->factory) {
    auto factory = host::PeerFactory::create({.allow_loopback = options.allow_loopback});
    if (!factory) return factory.error();
    impl->factory = std::move(*factory);
  }
  // Reads options by reference, so it must be used before options is moved into impl.
  const auto asks_for = [&](const char* what) {
    return std::find(options.accepts.begin(), options.accepts.end(), what) != options.accepts.end();
  };
  // Asking for regions turns composing on, since passes are taken from the receiver only there.
  impl->compose = options.compose || asks_for("regions");
  impl->acks = asks_for("acks");
  impl->options = std::move(options);
  impl->join_result.emplace();
  auto joined = impl->join_result->get_future();

  Impl* raw = impl.get();
  // Queued before the thread starts, so run begins on the io thread. An exception that escapes it
  // is reported as a failed join, which spares start the full timeout.
  asio::co_spawn(raw->io, raw->run(std::move(*endpoint), std::move(*tls)), [raw](std::exception_ptr e) {
    if (!e) return;
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    raw->report_join(make_error(what));
    raw->finish(what);
  });
  raw->thread = std::thread([raw] { raw->io.run(); });

  std::unique_ptr<TestCollaborator> collaborator(new TestCollaborator(std::move(impl)));
  if (joined.wait_for(raw->options.join_timeout) != std::future_status::ready) {
    collaborator->stop();
    return make_error("Join timed out");
  }
  if (Status st = joined.get(); !st) {
    collaborator->stop();
    return st.error();
  }
  return collaborator;
}

// Oldest first, and empty for a window that has no picture yet.
std::vector<Picture> TestCollaborator::pictures(std::uint64_t window_id) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->kept_pictures.find(window_id);
  if (found == impl_->kept_pictures.end()) return {};
  return {found->second.begin(), found->second.end()};
}

std::vector<double> TestCollaborator::picture_ages_ms() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->picture_ages.begin(), impl_->picture_ages.end()};
}

CollaboratorState TestCollaborator::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->st;
}

// The condition runs with the mutex held, so it must use the state it is given and not call back
// into state() or pictures(). The result is the condition's value, checked once more at the
// timeout.
bool TestCollaborator::wait_until(const std::function<bool(const CollaboratorState&)>& condition,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return condition(impl_->st); });
}

// Success means the payload was handed to the io thread, not that it was sent; it is discarded if
// stopping has begun by then.
Status TestCollaborator::send_relay(nlohmann::json payload) {
  ClientId host;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->st.connection_closed) return make_error("Signaling connection closed");
    if (!impl_->st.host_id) return make_error("Host not known yet");
    host = *impl_->st.host_id;
  }
  Impl* raw = impl_.get();
  asio::post(raw->io, [raw, host, payload = std::move(payload)]() mutable {
    if (!raw->stopping) raw->send_to_host(host, std::move(payload));
  });
  return {};
}

Status TestCollaborator::send_input(const InputEvent& event) {
  return send_relay(relay::to_json(relay::FromCollaborator{input_payload(event)}));
}

// Sends over the peer connection instead of the signaling server and waits up to 5 seconds for the
// result. Calling it on the io thread would block the very handler it waits for.
Status TestCollaborator::send_direct(std::string text) {
  // The peer lives on the collaborator's own thread.
  auto done = std::make_shared<std::promise<Status>>();
  auto sent = done->get_future();
  Impl* raw = impl_.get();
  // The handler shares ownership of the promise, so it can still set the result after the caller
  // has given up waiting.
  asio::post(raw->io, [raw, done, text = std::move(text)]() mutable {
    done->set_value(raw->peer ? raw->peer->send_input(std::move(text)) : make_error("No peer connection"));
  });
  if (sent.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return make_error("The collaborator's thread did not answer");
  try {
    return sent.get();
  } catch (const std::future_error&) {  // the thread ended without running the send
    return make_error("The collaborator's thread did not answer");
  }
}

// Only queues the message; the signaling connection stays open until the server closes it or stop
// is called.
Status TestCollaborator::leave_session() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->st.connection_closed) return make_error("Signaling connection closed");
  }
  Impl* raw = impl_.get();
  asio::post(raw->io, [raw] {
    if (!raw->stopping) raw->enqueue(to_json(ClientMessage{client::LeaveSession{}}));
  });
  return {};
}

void TestCollaborator::stop() {
  impl_->stop();
}

}  // namespace velarin::collaborator
