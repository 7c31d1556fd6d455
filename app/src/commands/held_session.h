#pragma once
// "With the session, under the lock": the one way the commands and the stop steps reach the session
// slot of the application state. Waiting for the lock suspends the task, not the thread.

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "commands/app_state.h"

namespace velarin::app {

// The session slot while the AppState lock is held; the lock is released when this goes.
struct HeldSession {
  velarin::host::AsyncLockGuard guard;
  std::optional<session::HostHandle>& session;  // empty: not hosting
};

boost::asio::awaitable<HeldSession> hold_session(const AppState& state);

}  // namespace velarin::app
