/*
 * Runs one hosting session on the connection's strand. Helper coroutines and a media callback
 * leave frames, ping ticks and direct input where the loop can find them, then poke the command
 * queue; serve() takes one ready item per round and sleeps on the queue's wake channel when
 * nothing is ready. handle_command() and handle_frame() decide whether the session is over, and
 * run() turns that, or an exception, into a SessionEnd after cleaning up. The helpers are
 * detached, so what they share with run() is held by shared_ptr and has to be stopped by flag,
 * cancel or close.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include "host/input_log_text.h"
#include "host/session.h"
#include "velarin/shared/debug_text.h"

namespace velarin::app::host {

namespace asio = boost::asio;
using asio::use_awaitable;
using asio::experimental::as_tuple;

// The keep-alive timer: marks a ping as due at once and then every period, and wakes the loop.
// Ticks the loop has not taken yet merge into one.
struct Session::Ticker {
  explicit Ticker(const Strand& strand) : timer(strand) {}
  asio::steady_timer timer;
  // Set by run_ticker() and cleared by serve(). Both run on the strand, so a plain bool is enough.
  bool due = false;
  // Needed besides cancelling the timer: cancel() does nothing to a wait that has already
  // completed, and the flag then ends run_ticker() at its next check.
  bool stopped = false;
};

namespace {

asio::awaitable<void> run_ticker(std::shared_ptr<Session::Ticker> ticker, std::shared_ptr<CommandQueue> queue,
                                 std::chrono::milliseconds period) {
  auto next = std::chrono::steady_clock::now();
  while (!ticker->stopped) {
    ticker->due = true;
    queue->poke();
    // Deadlines are counted from the start and not from each wake-up, so delays do not add up:
    // with a 30 s period they fall at 30, 60 and 90 s even if one wake-up comes late.
    next += period;
    ticker->timer.expires_at(next);
    auto [ec] = co_await ticker->timer.async_wait(as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

// The Session lives in this coroutine's frame and its member coroutines use it through `this`, so
// run() must be awaited to its end before the frame goes away.
asio::awaitable<SessionEnd> run_session_loop(SessionResources resources) {
  Session session(std::move(resources));
  const SessionEnd end = co_await session.run();
  co_return end;
}

asio::awaitable<SessionEnd> Session::run() {
  const auto strand = r_.connection->strand;
  auto queue = r_.queue;

  auto frames = std::make_shared<FrameChannel>(strand, 1);
  asio::co_spawn(strand, read_frames(r_.connection, frames, [queue] { queue->poke(); }), asio::detached);

  auto ticker = std::make_shared<Ticker>(strand);
  asio::co_spawn(strand, run_ticker(ticker, queue, r_.timing.keepalive_period), asio::detached);

  auto direct = std::make_shared<DirectInputChannel>(strand, kDirectInputCapacity);
  if (r_.parts.media) {
    // The sink holds the channel and the queue but not the Session, so a late call does not reach
    // into a destroyed one. When the channel is full or closed, try_send() fails and the message
    // is dropped without waking the loop.
    r_.parts.media->set_direct_input_sink([direct, queue](ClientId from, std::string message) {
      if (direct->try_send(boost::system::error_code{}, DirectInput{from, std::move(message)})) queue->poke();
    });
  }

  std::optional<SessionEnd> end;
  // co_await is not allowed inside a catch handler, so the handlers only keep the text and the
  // cleanup follows them. An `end` still empty after the try block means that serve() threw.
  std::string failure;
  try {
    end = co_await serve(*frames, *ticker, *direct);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }

  // Whatever the way out: later commands fail with "channel closed", the helper tasks stop and no
  // window goes on streaming for a session nobody can reach any more.
  queue->commands.close();
  *ended_ = true;
  ticker->stopped = true;
  ticker->timer.cancel();
  frames->close();
  if (r_.parts.media) r_.parts.media->set_direct_input_sink({});
  direct->close();
  release_all_input();
  if (!end) {
    host_log().error("Session loop failed: {}", failure);
    end = SessionEnd::failed;
  }
  // After a Stop, shutdown() has already shut the media down and sent the close frame, and the
  // page gets no event. If shutdown() itself threw, `end` is `failed` by now and the media is shut
  // down from here.
  if (*end != SessionEnd::stopped) {
    try {
      if (r_.parts.media) co_await r_.parts.media->shutdown();
    } catch (const std::exception& e) {
      // Only logged, so that the page still gets its event below.
      host_log().error("Failed to shut down media: {}", e.what());
    }
    const char* reason = *end == SessionEnd::disconnected ? kSessionLostReason : kSessionFailedReason;
    if (r_.events) {
      auto told = r_.events->emit(kSessionEnded, session_ended_payload(reason));
      if (!told) host_log().error("Failed to emit session_ended event: {}", told.message());
    }
  }
  r_.connection->abort();
  co_return *end;
}

// The loop proper: returns how the session ended; exceptions go to run(), which cleans up all the same.
asio::awaitable<SessionEnd> Session::serve(FrameChannel& frames, Ticker& ticker, DirectInputChannel& direct) {
  auto queue = r_.queue;
  enum Source { commands, keepalive, incoming, direct_inputs };
  std::array<Source, 4> order{commands, keepalive, incoming, direct_inputs};
  for (;;) {
    // A fresh order each round: with a command and a frame both ready, either is equally likely to
    // go first, and the other stays queued for the next round. The break after one handled item is
    // what leads back to a new shuffle.
    std::shuffle(order.begin(), order.end(), random_);
    bool handled = false;
    for (Source source : order) {
      if (source == commands) {
        // Two levels of optional: the outer one is empty when nothing could be taken, while an
        // outer value holding an empty command means that the last handle is gone. Flattening them
        // would make an idle queue look like a Stop.
        std::optional<std::optional<HostCommand>> taken;
        queue->commands.try_receive([&](boost::system::error_code ec, std::optional<HostCommand> command) {
          if (!ec) taken = std::move(command);
        });
        if (!taken) continue;
        // Awaited as a statement of its own: GCC 12 mishandles awaitables inside conditions.
        const bool stopped = co_await handle_command(std::move(*taken));
        if (stopped) co_return SessionEnd::stopped;
      } else if (source == keepalive) {
        if (!ticker.due) continue;
        // Cleared before the send, so a tick that falls due while the ping is being written is
        // kept for a later round.
        ticker.due = false;
        auto sent = co_await r_.sender->send_ping();
        (void)sent;  // a keep-alive that cannot go out is not worth a line
      } else if (source == direct_inputs) {
        std::optional<DirectInput> taken;
        direct.try_receive([&](boost::system::error_code ec, DirectInput message) {
          if (!ec) taken = std::move(message);
        });
        if (!taken) continue;
        co_await direct_input(std::move(*taken));
      } else {
        std::optional<IncomingFrame> taken;
        frames.try_receive([&](boost::system::error_code ec, IncomingFrame frame) {
          if (!ec) taken = std::move(frame);
        });
        if (!taken) continue;
        const bool closed = co_await handle_frame(std::move(*taken));
        if (closed) co_return SessionEnd::disconnected;
      }
      handled = true;
      break;
    }
    // Reached only when a whole round found nothing. A leftover wake costs one more empty round,
    // and as_tuple returns a channel error as a value instead of throwing it.
    if (!handled) co_await queue->wake.async_receive(as_tuple(use_awaitable));
  }
}

// Returns true only for Stop or a missing command. The command is a parameter held in this
// coroutine's frame, so the pointers taken from it below stay valid across the awaits.
asio::awaitable<bool> Session::handle_command(std::optional<HostCommand> command) {
  // No command means the last handle is gone: the same as Stop.
  if (!command || std::holds_alternative<Stop>(*command)) {
    co_await shutdown();
    co_return true;
  }
  if (auto* a = std::get_if<Admit>(&*command)) {
    co_await admit(std::move(*a));
  } else if (auto* c = std::get_if<ChangeLevel>(&*command)) {
    co_await change_level(std::move(*c));
  } else if (auto* r = std::get_if<Refuse>(&*command)) {
    co_await refuse(std::move(*r));
  } else if (auto* k = std::get_if<Kick>(&*command)) {
    co_await kick(std::move(*k));
  } else if (auto* driver = std::get_if<SetDriver>(&*command)) {
    co_await set_driver(std::move(*driver));
  } else if (auto* start = std::get_if<StartWebRtc>(&*command)) {
    host_log().info("Starting WebRTC for client {}", start->client_id);
    auto peer = ClientId::parse(start->client_id);
    if (!peer) {
      host_log().warn("Invalid client ID for WebRTC: {}", start->client_id);
    } else {
      co_await offer(*peer);
    }
  }
  co_return false;
}

asio::awaitable<bool> Session::handle_frame(IncomingFrame frame) {
  switch (frame.kind) {
    case IncomingFrame::Kind::end_of_stream:
      host_log().info("Connection closed");
      co_return true;
    // Neither ends the session: after a read error the loop carries on, and only an end_of_stream
    // frame makes it return `disconnected`.
    case IncomingFrame::Kind::read_error:
    case IncomingFrame::Kind::binary:
      co_return false;
    case IncomingFrame::Kind::text:
      break;
  }
  auto message = parse_server_message(frame.text);
  if (!message) {
    host_log().debug("Received raw message: {}", frame.text);
    host_log().warn("Failed to parse message: {} - error: {}", frame.text, message.message());
    co_return false;
  }
  // A collaborator's keys never reach the log, not even in the message as it came.
  bool reduced = false;
  // The reduced copy serves the log alone; the handler below gets the full message. `reduced`
  // tells whether the received text can be logged as it came or has to be rebuilt from the copy.
  const ServerMessage loggable = loggable_message(*message, reduced);
  host_log().debug("Received raw message: {}", reduced ? to_json(loggable) : frame.text);
  host_log().debug("Parsed message: {}", debug(loggable));
  co_await handle_server_message(std::move(*message));
  co_return false;
}

asio::awaitable<void> Session::handle_server_message(ServerMessage message) {
  if (auto* joined = std::get_if<server::PeerJoined>(&message)) {
    co_await peer_joined(joined->peer_id);
  } else if (auto* left = std::get_if<server::PeerLeft>(&message)) {
    co_await peer_left(left->peer_id);
  } else if (auto* relay = std::get_if<server::Relay>(&message)) {
    co_await relay_from(relay->from, relay->payload);
  } else {
    // An error or a kick from the server during the session does not end it.
    host_log().debug("Received: {}", debug(message));
  }
}

// Only asks the server to remove the client. No local state changes here; that is left to
// peer_left(), which runs when a PeerLeft message arrives. A failed send is ignored.
asio::awaitable<void> Session::kick(Kick command) {
  host_log().info("Kicking client {}: {}", command.client_id, debug_text::optional_string(command.reason));
  auto client = ClientId::parse(command.client_id);
  if (!client) {
    host_log().warn("Invalid client ID: {}", command.client_id);
    co_return;
  }
  std::string text = to_json(client::KickClient{*client, std::move(command.reason)});
  auto sent = co_await r_.sender->send_text(std::move(text));
  (void)sent;
}

// Media goes first, then the close frame. The result of the close is dropped because run() aborts
// the connection afterwards anyway.
asio::awaitable<void> Session::shutdown() {
  if (r_.parts.media) co_await r_.parts.media->shutdown();
  auto closed = co_await r_.sender->send_close();
  (void)closed;
}

}  // namespace velarin::app::host
