// The session's signaling connection: reading it, and riding out a drop. A connection that ends
// without a close frame, or a server silent past the limit, leaves media and peer connections
// running while fresh connections try to resume the session within the grace period the server gave.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "session/session.h"

namespace velarin::app::session {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void Session::emit(std::string_view event, const std::string& payload) {
  if (!r_.events) return;
  auto told = r_.events->emit(event, payload);
  if (!told) host_log().error("Failed to emit {} event: {}", event, told.message());
}

void Session::read_from(std::shared_ptr<SignalingConnection> connection) {
  if (frames_) frames_->close();
  const auto strand = connection->strand;
  frames_ = std::make_shared<FrameChannel>(strand, 1);
  auto queue = r_.queue;
  auto ticker = ticker_;
  ticker->heard = Clock::now();
  ticker->watching = true;
  ticker->silent = false;
  ticker->timer.cancel();
  auto heard = [ticker] { ticker->heard = Clock::now(); };
  // A pong (or any control frame) counts as word from the server.
  connection->ws.control_callback([heard](auto, auto) { heard(); });
  asio::co_spawn(strand,
                 read_frames(
                     connection, frames_, [queue] { queue->poke(); }, heard),
                 asio::detached);
}

asio::awaitable<std::optional<SessionEnd>> Session::handle_silence() {
  ticker_->silent = false;
  host_log().warn("No word from the signaling server for {:g} s",
                  std::chrono::duration<double>(r_.timing.server_silence_limit).count());
  auto ended = co_await connection_dropped();
  co_return ended;
}

asio::awaitable<std::optional<SessionEnd>> Session::connection_dropped() {
  if (!r_.resume_token || r_.resume_grace.count() == 0) {
    host_log().info("Connection closed");
    co_return SessionEnd::disconnected;
  }
  host_log().warn("Lost the connection to the signaling server, reconnecting for up to {} s",
                  r_.resume_grace.count());
  ticker_->watching = false;
  r_.sender->detach();
  r_.connection->abort();
  frames_->close();

  const auto strand = r_.connection->strand;
  const auto until = Clock::now() + r_.resume_grace;
  auto control = std::make_shared<ResumeControl>(strand);
  auto outcome = std::make_shared<ResumeChannel>(strand, 1);
  reconnecting_ = Reconnecting{control, outcome};
  emit(kServerReconnecting, server_reconnecting_payload(static_cast<std::uint64_t>(r_.resume_grace.count())));

  auto events = r_.events;
  auto tell = [events](std::chrono::seconds left) {
    if (events) (void)events->emit(kServerReconnecting, server_reconnecting_payload(left.count()));
  };
  asio::co_spawn(strand, resume_until(strand, r_.target, r_.timing, *r_.resume_token, until, control, tell),
                 [outcome, queue = r_.queue](std::exception_ptr failure, ResumeOutcome result) {
                   if (failure) {
                     result = ResumeOutcome{};
                     result.kind = ResumeOutcome::Kind::grace_over;
                     result.detail = "the reconnection failed";
                   }
                   auto connection = result.connection;
                   // A session already over leaves the new connection unused.
                   if (!outcome->try_send(boost::system::error_code{}, std::move(result))) {
                     if (connection) connection->abort();
                     return;
                   }
                   queue->poke();
                 });
  co_return std::nullopt;
}

asio::awaitable<std::optional<SessionEnd>> Session::resume_finished(ResumeOutcome outcome) {
  reconnecting_.reset();
  switch (outcome.kind) {
    case ResumeOutcome::Kind::resumed:
      break;
    case ResumeOutcome::Kind::session_gone:
      host_log().error("The signaling server no longer knows the session");
      co_return SessionEnd::server_restarted;
    case ResumeOutcome::Kind::refused:
    case ResumeOutcome::Kind::grace_over:
    case ResumeOutcome::Kind::cancelled:
      host_log().error("Could not resume the session: {}",
                       outcome.detail.empty() ? std::string("the grace period ran out") : outcome.detail);
      co_return SessionEnd::disconnected;
  }
  const auto& resumed = *outcome.resumed;
  // Each token is good for one resume; the next drop needs the new one.
  r_.resume_token = resumed.resume_token;
  r_.resume_grace = std::chrono::seconds(resumed.resume_grace_secs);
  r_.connection = outcome.connection;
  read_from(r_.connection);
  const std::size_t held = r_.sender->held();
  auto attached = co_await r_.sender->attach(r_.connection);
  host_log().info("Resumed session: {}", resumed.session_id);
  if (!attached) {
    // The reader sees the same failure and starts the next round.
    host_log().warn("Failed to send the messages held while reconnecting: {}", attached.message());
  } else if (held > 0) {
    host_log().debug("Sent {} messages held while reconnecting", held);
  }
  emit(kServerReconnected, "{}");
  co_return std::nullopt;
}

}  // namespace velarin::app::session
