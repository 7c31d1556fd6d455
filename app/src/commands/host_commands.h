#pragma once
// The twelve commands the page invokes, as a thin stateful front over the host session. No GTK here:
// the shell hands each invocation over with checked arguments and passes the result back.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "commands/page_arguments.h"
#include "display_access/permissions.h"
#include "session/host_handle.h"
#include "velarin/shared/records.h"
#include "velarin/shared/result.h"

namespace velarin::app {

// A command's JSON result, or the text the page's promise is rejected with.
using CommandResult = Result<nlohmann::ordered_json>;

inline constexpr const char* kAlreadyHosting = "Already hosting";
inline constexpr const char* kNoWindowsSelected = "No windows selected for sharing";
inline constexpr const char* kNotHosting = "Not hosting";
inline constexpr const char* kDeniedByHost = "Connection denied by host";

// What the commands reach out to; the shell gives the real ones, tests their own.
struct CommandServices {
  std::function<velarin::host::PermissionSummary()> check_permissions;
  std::function<velarin::host::PermissionSummary()> request_permissions;
  // Blocking (asks the window system); run on `blocking`.
  std::function<Result<std::vector<WindowInfo>>()> enumerate_windows;
  boost::asio::any_io_executor blocking;
  // Connects, registers and assembles the media; the events of the session go to the shell's pages.
  std::function<boost::asio::awaitable<Result<session::HostHandle>>(std::vector<std::uint64_t> window_ids,
                                                                    std::optional<std::string> password)>
      start_session;
};

class HostCommands {
 public:
  HostCommands(AppState state, CommandServices services)
      : state_(std::move(state)), services_(std::move(services)) {}

  // Synchronous: run on the thread that delivers the invocation, take no lock.
  CommandResult check_permissions() const;
  CommandResult request_permissions() const;

  boost::asio::awaitable<CommandResult> get_available_windows() const;
  boost::asio::awaitable<CommandResult> start_hosting(StartHostingParams params) const;
  boost::asio::awaitable<CommandResult> stop_hosting() const;
  boost::asio::awaitable<CommandResult> get_capture_windows() const;
  boost::asio::awaitable<CommandResult> add_window(std::uint64_t window_id) const;
  boost::asio::awaitable<CommandResult> remove_window(std::uint64_t window_id) const;
  boost::asio::awaitable<CommandResult> change_permission(std::string client_id,
                                                          PermissionLevel permission) const;
  boost::asio::awaitable<CommandResult> grant_permission(std::string client_id,
                                                         PermissionLevel permission) const;
  boost::asio::awaitable<CommandResult> deny_client(std::string client_id) const;
  boost::asio::awaitable<CommandResult> set_driver(std::optional<std::string> client_id) const;

  const AppState& state() const { return state_; }

 private:
  boost::asio::awaitable<CommandResult> change_capture_list(std::uint64_t window_id, bool add) const;

  AppState state_;
  CommandServices services_;
};

}  // namespace velarin::app
