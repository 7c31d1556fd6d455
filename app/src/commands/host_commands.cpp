/*
 * Carries out the page's commands against the one hosting session and turns each outcome into JSON
 * or an error text. The permission commands and the window listing use the services alone. The
 * others first await hold_session and keep the result in a local until they return, so the lock
 * covers their whole run, including waits on the session. start_hosting fills the slot,
 * stop_hosting empties it, and the rest work on the session they find there.
 */
#include "commands/host_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/held_session.h"
#include "commands/ui_records.h"
#include "lib/logging.h"
#include "velarin/shared/debug_text.h"

namespace velarin::app {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

// Built on first use; initialisation of a function's static is thread-safe, so concurrent commands
// may call this.
const Logger& app_log() {
  static const Logger log{kAppTarget};
  return log;
}

// Success with nothing to report: the page receives JSON null, which is distinct from an error.
CommandResult null_result() {
  return ordered_json(nullptr);
}

}  // namespace

// Values are named before each co_await throughout: GCC 12 destroys temporaries of an awaited
// expression twice.

CommandResult HostCommands::check_permissions() const {
  return permission_status(services_.check_permissions());
}

CommandResult HostCommands::request_permissions() const {
  auto summary = services_.request_permissions();
  velarin::host::log_status(summary);
  return permission_status(summary);
}

// Takes no lock, so it can run while another command holds the session. The enumeration is spawned
// on the blocking executor, and this task is suspended meanwhile instead of holding up its thread.
asio::awaitable<CommandResult> HostCommands::get_available_windows() const {
  // The task gets its own copy of the function, so it does not reach back into this object.
  auto enumerate = services_.enumerate_windows;
  // Optional only because a spawned task's result must have an empty state.
  auto listing = asio::co_spawn(
      services_.blocking,
      [enumerate]() -> asio::awaitable<std::optional<Result<std::vector<WindowInfo>>>> {
        co_return enumerate();
      },
      asio::use_awaitable);
  // The star removes the outer optional, which is always filled once the spawned task has
  // returned. What remains is the enumeration's own result, checked next.
  auto windows = *co_await std::move(listing);
  if (!windows) co_return make_error("Failed to enumerate windows: " + windows.message());
  co_return ui_window_list(*windows);
}

// The lock is held from the check for a session until the new one is stored. Of two overlapping
// starts, the second therefore sees the first one's session and gets "Already hosting", or finds
// the slot empty if the first failed.
asio::awaitable<CommandResult> HostCommands::start_hosting(StartHostingParams params) const {
  auto holding = hold_session(state_);
  auto shared = co_await std::move(holding);
  if (shared.session) co_return make_error(kAlreadyHosting);
  if (params.window_ids.empty()) co_return make_error(kNoWindowsSelected);
  auto starting = services_.start_session(std::move(params.window_ids), std::move(params.password));
  auto started = co_await std::move(starting);
  if (!started) co_return started.error();
  ordered_json result;
  // The id is read before the handle is moved into the slot on the next line.
  result["session_id"] = started->session_id();
  shared.session = std::move(*started);
  co_return result;
}

asio::awaitable<CommandResult> HostCommands::stop_hosting() const {
  auto holding = hold_session(state_);
  auto shared = co_await std::move(holding);
  // The slot is emptied before the stop is awaited, so it reads as not hosting even if the stop
  // throws. The lock stays held until the stop returns, which keeps a following start waiting.
  // Stopping without a session succeeds with null.
  auto session = std::exchange(shared.session, std::nullopt);
  if (session) {
    auto stopping = session->stop();
    co_await std::move(stopping);
  }
  co_return null_result();
}

asio::awaitable<CommandResult> HostCommands::get_capture_windows() const {
  auto holding = hold_session(state_);
  auto shared = co_await std::move(holding);
  if (!shared.session) co_return make_error(kNotHosting);
  auto reading = shared.session->streaming_manager()->capture_windows();
  auto windows = co_await std::move(reading);
  co_return ordered_json(windows);
}

asio::awaitable<CommandResult> HostCommands::add_window(std::uint64_t window_id) const {
  app_log().info("Adding window {} to capture", window_id);
  auto changing = change_capture_list(window_id, true);
  co_return co_await std::move(changing);
}

asio::awaitable<CommandResult> HostCommands::remove_window(std::uint64_t window_id) const {
  app_log().info("Removing window {} from capture", window_id);
  auto changing = change_capture_list(window_id, false);
  co_return co_await std::move(changing);
}

// Shared by add_window and remove_window. The boolean from the streaming manager goes to the page
// as it is: false is a normal result, while an error here means there is no session.
asio::awaitable<CommandResult> HostCommands::change_capture_list(std::uint64_t window_id, bool add) const {
  auto holding = hold_session(state_);
  auto shared = co_await std::move(holding);
  if (!shared.session) co_return make_error(kNotHosting);
  const auto& media = shared.session->streaming_manager();
  auto changing = add ? media->add_capture_window(window_id) : media->remove_capture_window(window_id);
  const bool changed = co_await std::move(changing);
  co_return ordered_json(changed);
}

asio::awaitable<CommandResult> HostCommands::change_permission(std::string client_id,
                                                               PermissionLevel permission) const {
  app_log().info("Changing permission to {} for client {}", permission, client_id);
  auto holding = hold_session(state_);
  auto shared = co_await std::move(holding);
  // Without a session this succeeds with null, as do the other client commands, whereas the window
  // commands answer "Not hosting".
  if (!shared.session) co_return null_result();
  auto sending = shared.session->change_level(client_id, permission);
  auto sent = co_await std::move(sending);
  if (!sent) co_return sent.error();
  co_return null_result();
}

asio::awaitable<CommandResult> HostCommands::grant_permission(std::string client_id,
                                                              PermissionLevel permission) const {
  app_log().info("Granting permission {} to client {}", permission, client_id);
  auto holding = hold_session(state_);
  auto shared = co_await std::move(holding);
  if (!shared.session) co_return null_result();
  auto sending = shared.session->admit(client_id, permission);
  auto sent = co_await std::move(sending);
  // A failed admission ends the command here, so start_webrtc is called only for a client whose
  // admission succeeded.
  if (!sent) co_return sent.error();
  auto offering = shared.session->start_webrtc(client_id);
  auto queued = co_await std::move(offering);
  if (!queued) co_return make_error(session::kChannelClosed);
  co_return null_result();
}

asio::awaitable<CommandResult> HostCommands::deny_client(std::string client_id) const {
  app_log().info("Denying client {}", client_id);
  auto holding = hold_session(state_);
  auto shared = co_await std::move(holding);
  if (!shared.session) co_return null_result();
  auto sending = shared.session->refuse(client_id);
  // The outcome of the refusal is dropped on purpose, so the kick below is attempted even when the
  // refusal failed. Only the kick decides what the page is told.
  auto ignored = co_await std::move(sending);
  (void)ignored;
  auto kicking = shared.session->kick_client(client_id, std::string(kDeniedByHost));
  auto queued = co_await std::move(kicking);
  if (!queued) co_return make_error(session::kChannelClosed);
  co_return null_result();
}

asio::awaitable<CommandResult> HostCommands::set_driver(std::optional<std::string> client_id) const {
  // Logged before the wait and before client_id is moved into the session call, after which its
  // value could no longer be relied on.
  app_log().info("Setting driver to {}", debug_text::optional_string(client_id));
  auto holding = hold_session(state_);
  auto shared = co_await std::move(holding);
  if (!shared.session) co_return null_result();
  auto sending = shared.session->set_driver(std::move(client_id));
  auto ignored = co_await std::move(sending);
  (void)ignored;
  co_return null_result();
}

}  // namespace velarin::app
