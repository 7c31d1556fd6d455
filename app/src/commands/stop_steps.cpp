/*
 * Takes the session out of the shared state under the lock, logs why, and awaits its stop. The
 * cause only selects the log line.
 */
#include "commands/stop_steps.h"

#include "commands/held_session.h"
#include "lib/logging.h"

namespace velarin::app {

namespace asio = boost::asio;

asio::awaitable<bool> stop_host_gracefully(AppState state, StopCause cause) {
  static const Logger log{kAppTarget};
  auto holding = hold_session(state);
  auto shared = co_await std::move(holding);
  // Whoever gets the lock first takes the session, so when close and exit overlap, the later call
  // finds the slot empty and returns false.
  auto session = std::exchange(shared.session, std::nullopt);
  if (!session) co_return false;
  switch (cause) {
    case StopCause::window_closing:
      log.info("Window closing - stopping host gracefully");
      break;
    case StopCause::app_exiting:
      log.info("App exiting - stopping host gracefully");
      break;
    case StopCause::page_process_ended:
      log.info("The page's process ended - stopping host gracefully");
      break;
  }
  auto stopping = session->stop();
  co_await std::move(stopping);
  log.info("Host stopped successfully");
  co_return true;
}

}  // namespace velarin::app
