// GCC 12 misreads the coroutine frame allocator of Asio awaitables once inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "session/resume.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>

#include "session/deadline.h"
#include "session/session_log.h"

namespace velarin::app::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using Clock = std::chrono::steady_clock;

std::chrono::seconds seconds_left(Clock::time_point until) {
  const auto left = until - Clock::now();
  // Once the deadline has passed this gives 0, never a negative count; 2.1 s left gives 3.
  if (left <= Clock::duration::zero()) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(left);
}

namespace {

// Cuts a step's limit to what remains of the grace period: 10 s with 3 s left gives 3 s. The
// result is at least 1 ms, even when `until` has passed.
std::chrono::milliseconds at_most(std::chrono::milliseconds limit, Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return std::max(std::chrono::milliseconds(1), std::min(limit, left));
}

// The server's answer to resume_session: `resumed` or an error; anything before it is passed over.
asio::awaitable<Result<ServerMessage>> await_answer(std::shared_ptr<SignalingConnection> conn,
                                                    std::chrono::milliseconds limit) {
  // One limit covers the whole wait, however many other messages arrive first. On expiry the abort
  // makes the pending read fail.
  Deadline deadline(conn->strand, limit, [conn] { conn->abort(); });
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await conn->ws.async_read(buffer, as_tuple(use_awaitable));
    // Checked before the read's own error, so that a timeout is reported as one and not as the
    // abort it caused.
    if (deadline.expired()) co_return make_error("Timed out waiting for the server to resume the session");
    if (ec) co_return make_error(is_end_of_stream(ec) ? std::string("Connection closed") : ec.message());
    if (!conn->ws.got_text()) continue;
    auto message = parse_server_message(beast::buffers_to_string(buffer.data()));
    // Text that does not parse ends this try; only well-formed messages of other kinds are passed
    // over.
    if (!message) co_return message.error();
    if (std::holds_alternative<server::Resumed>(*message) || std::holds_alternative<server::Error>(*message))
      co_return std::move(*message);
  }
}

}  // namespace

// Each round pauses, connects, sends the token and waits for the answer. A failed round leaves its
// reason in `outcome.detail`, so grace_over carries the last one. Only a resumed connection is
// handed out open.
asio::awaitable<ResumeOutcome> resume_until(Strand strand, ServerTarget target, SessionTiming timing,
                                            std::string token, Clock::time_point until,
                                            std::shared_ptr<ResumeControl> control,
                                            ResumeAttemptSink on_attempt) {
  ResumeOutcome outcome;
  auto pause = timing.reconnect_first_pause;
  for (;;) {
    // Never sleeps past the end of the grace period. The first try waits too.
    control->pause.expires_at(std::min(Clock::now() + pause, until));
    co_await control->pause.async_wait(as_tuple(use_awaitable));
    // The wait's own result is ignored, so this flag is what tells a cancel from a pause that ran
    // out. A default outcome has the kind `cancelled`.
    if (control->cancelled) co_return ResumeOutcome{};
    if (Clock::now() >= until) {
      outcome.kind = ResumeOutcome::Kind::grace_over;
      co_return outcome;
    }
    // With a first pause of 1 s and a longest of 5 s, the pauses run 1, 2, 4, 5, 5.
    pause = std::min(pause * 2, timing.reconnect_longest_pause);

    if (on_attempt) on_attempt(seconds_left(until));
    host_log().info("Reconnecting to signaling server: {}", target.endpoint.url);
    auto conn =
        co_await connect_secure(strand, target.endpoint, target.trust, at_most(timing.connect_limit, until));
    // `current` is not set while connecting, so cancel() could not abort this connection; it is
    // dropped here instead.
    if (control->cancelled) {
      if (conn) (*conn)->abort();
      co_return ResumeOutcome{};
    }
    if (!conn) {
      outcome.detail = conn.message();
      host_log().warn("Failed to reconnect: {}", outcome.detail);
      continue;
    }
    auto connection = std::move(*conn);
    // From here on cancel() can break off the write or the wait for an answer.
    control->current = connection;
    std::string text = to_json(ClientMessage{client::ResumeSession{token}});
    connection->ws.text(true);
    auto [wec, written] = co_await connection->ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
    Result<ServerMessage> answer = make_error(wec ? wec.message() : std::string());
    if (!wec) answer = co_await await_answer(connection, at_most(timing.registration_limit, until));
    // Let go before the connection is handed over, so a later cancel() cannot abort one the
    // session already uses.
    control->current.reset();
    if (control->cancelled) {
      connection->abort();
      co_return ResumeOutcome{};
    }
    if (answer) {
      if (auto* resumed = std::get_if<server::Resumed>(&*answer)) {
        outcome.kind = ResumeOutcome::Kind::resumed;
        outcome.connection = std::move(connection);
        outcome.resumed = std::move(*resumed);
        co_return outcome;
      }
      // await_answer returns only Resumed or Error messages, so this get cannot throw.
      const auto& error = std::get<server::Error>(*answer);
      outcome.detail = fmt::format("Server error: {} - {}", error.code, error.message);
      host_log().warn("Failed to resume the session: {} - {}", error.code, error.message);
      // These two codes end the attempts at once. After any other server error the connection is
      // aborted and the next round begins.
      if (error.code == ErrorCode::SessionNotFound || error.code == ErrorCode::Unauthorized) {
        connection->abort();
        outcome.kind = error.code == ErrorCode::SessionNotFound ? ResumeOutcome::Kind::session_gone
                                                                : ResumeOutcome::Kind::refused;
        co_return outcome;
      }
    } else {
      outcome.detail = answer.message();
      host_log().warn("Failed to reconnect: {}", outcome.detail);
    }
    connection->abort();
  }
}

}  // namespace velarin::app::session
