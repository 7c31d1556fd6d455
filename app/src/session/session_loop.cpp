// GCC 12 misreads the coroutine frame allocator of Asio awaitables once inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include "session/input_log_text.h"
#include "session/session.h"
#include "velarin/shared/debug_text.h"

namespace velarin::app::session {

namespace asio = boost::asio;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<void> run_ticker(std::shared_ptr<Session::Ticker> ticker, std::shared_ptr<CommandQueue> queue,
                                 SessionTiming timing) {
  auto next_ping = Clock::now();
  while (!ticker->stopped) {
    const auto now = Clock::now();
    if (now >= next_ping) {
      ticker->due = true;
      queue->poke();
      next_ping += timing.keepalive_period;
    }
    const auto silent_at = ticker->heard + timing.server_silence_limit;
    const bool watch = ticker->watching && !ticker->silent;
    if (watch && now >= silent_at) {
      ticker->silent = true;
      queue->poke();
    }
    ticker->timer.expires_at(watch ? std::min(next_ping, silent_at) : next_ping);
    // A cancel only asks for the times to be looked at again.
    co_await ticker->timer.async_wait(as_tuple(use_awaitable));
  }
}

}  // namespace

asio::awaitable<SessionEnd> run_session_loop(SessionResources resources) {
  Session session(std::move(resources));
  const SessionEnd end = co_await session.run();
  co_return end;
}

asio::awaitable<SessionEnd> Session::run() {
  const auto strand = r_.connection->strand;
  auto queue = r_.queue;

  ticker_ = std::make_shared<Ticker>(strand);
  read_from(r_.connection);
  asio::co_spawn(strand, run_ticker(ticker_, queue, r_.timing), asio::detached);

  auto direct = std::make_shared<DirectInputChannel>(strand, kDirectInputCapacity);
  if (r_.io.media) {
    r_.io.media->set_direct_input_sink([direct, queue](ClientId from, std::string message) {
      if (direct->try_send(boost::system::error_code{}, DirectInput{from, std::move(message)})) queue->poke();
    });
    // A failed connection stays failed: whoever is behind it gets a fresh one, which they take up as
    // soon as they are back. A full queue drops the request; the collaborator can still ask for one.
    r_.io.media->set_peer_failed_sink([queue](ClientId peer) {
      if (queue->commands.try_send(boost::system::error_code{}, std::optional<HostCommand>(RenewPeer{peer})))
        queue->poke();
    });
  }

  std::optional<SessionEnd> end;
  std::string failure;
  try {
    end = co_await serve(*direct);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }

  // Whatever the way out: later commands fail with "channel closed", the helper tasks stop and no
  // window goes on streaming for a session nobody can reach any more.
  queue->commands.close();
  *ended_ = true;
  ticker_->stopped = true;
  ticker_->timer.cancel();
  frames_->close();
  if (reconnecting_) {
    reconnecting_->control->cancel();
    reconnecting_->outcome->close();
    reconnecting_.reset();
  }
  if (r_.io.media) {
    r_.io.media->set_direct_input_sink({});
    r_.io.media->set_peer_failed_sink({});
  }
  direct->close();
  release_all_input();
  if (!end) {
    host_log().error("Session loop failed: {}", failure);
    end = SessionEnd::failed;
  }
  if (*end != SessionEnd::stopped) {
    try {
      if (r_.io.media) co_await r_.io.media->shutdown();
    } catch (const std::exception& e) {
      host_log().error("Failed to shut down media: {}", e.what());
    }
    const char* reason = *end == SessionEnd::disconnected       ? kSessionLostReason
                         : *end == SessionEnd::server_restarted ? kSessionRestartedReason
                                                                : kSessionFailedReason;
    if (r_.events) {
      auto told = r_.events->emit(kSessionEnded, session_ended_payload(reason));
      if (!told) host_log().error("Failed to emit session_ended event: {}", told.message());
    }
  }
  r_.connection->abort();
  co_return *end;
}

// The loop proper: returns how the session ended; exceptions go to run(), which cleans up all the same.
asio::awaitable<SessionEnd> Session::serve(DirectInputChannel& direct) {
  auto queue = r_.queue;
  enum Source { commands, keepalive, incoming, direct_inputs, resume };
  std::array<Source, 5> order{commands, keepalive, incoming, direct_inputs, resume};
  for (;;) {
    std::shuffle(order.begin(), order.end(), random_);
    bool handled = false;
    for (Source source : order) {
      if (source == commands) {
        std::optional<std::optional<HostCommand>> taken;
        queue->commands.try_receive([&](boost::system::error_code ec, std::optional<HostCommand> command) {
          if (!ec) taken = std::move(command);
        });
        if (!taken) continue;
        // Awaited as a statement of its own: GCC 12 mishandles awaitables inside conditions.
        const bool stopped = co_await handle_command(std::move(*taken));
        if (stopped) co_return SessionEnd::stopped;
      } else if (source == keepalive) {
        if (ticker_->silent && ticker_->watching) {
          auto ended = co_await handle_silence();
          if (ended) co_return *ended;
        } else if (ticker_->due) {
          ticker_->due = false;
          auto sent = co_await r_.sender->send_ping();
          (void)sent;  // a keep-alive that cannot go out is not worth a line
        } else {
          continue;
        }
      } else if (source == direct_inputs) {
        std::optional<DirectInput> taken;
        direct.try_receive([&](boost::system::error_code ec, DirectInput message) {
          if (!ec) taken = std::move(message);
        });
        if (!taken) continue;
        co_await direct_input(std::move(*taken));
      } else if (source == resume) {
        if (!reconnecting_) continue;
        std::optional<ResumeOutcome> taken;
        reconnecting_->outcome->try_receive([&](boost::system::error_code ec, ResumeOutcome outcome) {
          if (!ec) taken = std::move(outcome);
        });
        if (!taken) continue;
        auto ended = co_await resume_finished(std::move(*taken));
        if (ended) co_return *ended;
      } else {
        std::optional<IncomingFrame> taken;
        frames_->try_receive([&](boost::system::error_code ec, IncomingFrame frame) {
          if (!ec) taken = std::move(frame);
        });
        if (!taken) continue;
        auto ended = co_await handle_frame(std::move(*taken));
        if (ended) co_return *ended;
      }
      handled = true;
      break;
    }
    if (!handled) co_await queue->wake.async_receive(as_tuple(use_awaitable));
  }
}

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
  } else if (auto* renew = std::get_if<RenewPeer>(&*command)) {
    host_log().info("Peer connection to {} failed; offering a fresh one", renew->client);
    co_await offer_again(renew->client);
  }
  co_return false;
}

asio::awaitable<std::optional<SessionEnd>> Session::handle_frame(IncomingFrame frame) {
  switch (frame.kind) {
    case IncomingFrame::Kind::end_of_stream:
      host_log().info("Connection closed");
      co_return SessionEnd::disconnected;
    case IncomingFrame::Kind::dropped: {
      auto ended = co_await connection_dropped();
      co_return ended;
    }
    case IncomingFrame::Kind::binary:
      co_return std::nullopt;
    case IncomingFrame::Kind::text:
      break;
  }
  auto message = parse_server_message(frame.text);
  if (!message) {
    host_log().debug("Received raw message: {}", frame.text);
    host_log().warn("Failed to parse message: {} - error: {}", frame.text, message.message());
    co_return std::nullopt;
  }
  // A collaborator's keys and a resume token never reach the log, not even in the message as it came.
  bool reduced = false;
  const ServerMessage loggable = loggable_message(*message, reduced);
  host_log().debug("Received raw message: {}", reduced ? to_json(loggable) : frame.text);
  host_log().debug("Parsed message: {}", debug(loggable));
  co_await handle_server_message(std::move(*message));
  co_return std::nullopt;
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

// While reconnecting there is nobody to tell: the close fails at once and the session ends all the same.
asio::awaitable<void> Session::shutdown() {
  if (r_.io.media) co_await r_.io.media->shutdown();
  auto closed = co_await r_.sender->send_close();
  (void)closed;
}

}  // namespace velarin::app::session
