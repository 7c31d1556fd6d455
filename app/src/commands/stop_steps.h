#pragma once
// What the window's close request and the application's exit request do to a running session (and the
// end of the page's process, which leaves no page to host it): take it out of the state and queue its
// stop. Never fails; without a session nothing is logged.

#include <boost/asio/awaitable.hpp>

#include "commands/app_state.h"

namespace velarin::app {

enum class StopCause { window_closing, app_exiting, page_process_ended };

// True when there was a session to stop.
boost::asio::awaitable<bool> stop_host_gracefully(AppState state, StopCause cause);

}  // namespace velarin::app
