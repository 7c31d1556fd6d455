/*
 * Waits for the write lock, then returns its guard together with a reference to the slot it
 * protects.
 */
#include "commands/held_session.h"

namespace velarin::app {

boost::asio::awaitable<HeldSession> hold_session(const AppState& state) {
  auto& shared = state.shared();
  auto locking = velarin::host::write_lock(shared.lock);
  auto guard = co_await std::move(locking);
  co_return HeldSession{std::move(guard), shared.session};
}

}  // namespace velarin::app
