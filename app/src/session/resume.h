#pragma once
// Resuming a session after its connection to the signaling server dropped: fresh connections with a
// bounded back-off, each opened with resume_session, until the server answers `resumed`, says the
// session is gone, or the grace period runs out (on the host's own clock).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "session/endpoint.h"
#include "session/session_timing.h"
#include "session/signaling_connection.h"
#include "velarin/shared/messages.h"

namespace velarin::app::session {

// Where the session's connection goes, again after a drop.
struct ServerTarget {
  Endpoint endpoint;
  TlsTrust trust;
};

struct ResumeOutcome {
  enum class Kind {
    resumed,       // `connection` carries the session from here on
    session_gone,  // the server knows no such session (it ended, or the server restarted)
    refused,       // the server refused the token
    grace_over,
    cancelled,
  };
  Kind kind = Kind::cancelled;
  std::shared_ptr<SignalingConnection> connection;
  std::optional<server::Resumed> resumed;
  std::string detail;  // the last failure, for the log
};

using ResumeChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ResumeOutcome)>;

// Lives on the session's strand; cancel() ends the current try or pause at once.
struct ResumeControl {
  explicit ResumeControl(const Strand& strand) : pause(strand) {}
  void cancel() {
    cancelled = true;
    pause.cancel();
    if (current) current->abort();
  }
  bool cancelled = false;
  boost::asio::steady_timer pause;
  std::shared_ptr<SignalingConnection> current;
};

// Called before each try with the whole seconds left of the grace period.
using ResumeAttemptSink = std::function<void(std::chrono::seconds left)>;

// Never logs the token. Must be awaited on `strand`.
boost::asio::awaitable<ResumeOutcome> resume_until(Strand strand, ServerTarget target, SessionTiming timing,
                                                   std::string token,
                                                   std::chrono::steady_clock::time_point until,
                                                   std::shared_ptr<ResumeControl> control,
                                                   ResumeAttemptSink on_attempt);

// Rounded up, so "1 s left" lasts until the very end.
std::chrono::seconds seconds_left(std::chrono::steady_clock::time_point until);

}  // namespace velarin::app::session
