#include "commands/command_handler.h"

#include <array>

namespace velarin::app {

namespace asio = boost::asio;

namespace {

struct Entry {
  std::string_view name;
  CommandKind kind;
};

constexpr std::array<Entry, 12> kCommands{{
    {"check_permissions", CommandKind::synchronous},
    {"request_permissions", CommandKind::synchronous},
    {"get_available_windows", CommandKind::asynchronous},
    {"start_hosting", CommandKind::asynchronous},
    {"stop_hosting", CommandKind::asynchronous},
    {"get_capture_windows", CommandKind::asynchronous},
    {"add_window", CommandKind::asynchronous},
    {"remove_window", CommandKind::asynchronous},
    {"change_permission", CommandKind::asynchronous},
    {"grant_permission", CommandKind::asynchronous},
    {"deny_client", CommandKind::asynchronous},
    {"set_driver", CommandKind::asynchronous},
}};

}  // namespace

CommandKind command_kind(std::string_view name) {
  for (const auto& entry : kCommands)
    if (entry.name == name) return entry.kind;
  return CommandKind::unknown;
}

Error unknown_command(std::string_view name) {
  return make_error("Unknown command: " + std::string(name));
}

CommandResult CommandHandler::run_sync(std::string_view name, const nlohmann::json& args) const {
  auto checked = PageArguments::read(name, args);
  if (!checked) return checked.error();
  if (name == "check_permissions") return commands_.check_permissions();
  if (name == "request_permissions") return commands_.request_permissions();
  return unknown_command(name);
}

// Each branch checks every argument first, so a malformed call never reaches the session.
asio::awaitable<CommandResult> CommandHandler::run(std::string name, nlohmann::json args) const {
  auto checked = PageArguments::read(name, args);
  if (!checked) co_return checked.error();
  const PageArguments& a = *checked;
  const HostCommands& c = commands_;
  if (name == "get_available_windows") {
    auto call = c.get_available_windows();
    co_return co_await std::move(call);
  }
  if (name == "start_hosting") {
    auto params = a.start_hosting_params("params");
    if (!params) co_return params.error();
    auto call = c.start_hosting(std::move(*params));
    co_return co_await std::move(call);
  }
  if (name == "stop_hosting") {
    auto call = c.stop_hosting();
    co_return co_await std::move(call);
  }
  if (name == "get_capture_windows") {
    auto call = c.get_capture_windows();
    co_return co_await std::move(call);
  }
  if (name == "add_window" || name == "remove_window") {
    auto id = a.unsigned_number("windowId");
    if (!id) co_return id.error();
    auto call = name == "add_window" ? c.add_window(*id) : c.remove_window(*id);
    co_return co_await std::move(call);
  }
  if (name == "change_permission" || name == "grant_permission") {
    auto client = a.text("clientId");
    if (!client) co_return client.error();
    auto permission = a.permission_level("permission");
    if (!permission) co_return permission.error();
    auto call = name == "change_permission" ? c.change_permission(std::move(*client), *permission)
                                            : c.grant_permission(std::move(*client), *permission);
    co_return co_await std::move(call);
  }
  if (name == "deny_client") {
    auto client = a.text("clientId");
    if (!client) co_return client.error();
    auto call = c.deny_client(std::move(*client));
    co_return co_await std::move(call);
  }
  if (name == "set_driver") {
    auto client = a.text_or_null("clientId");
    if (!client) co_return client.error();
    auto call = c.set_driver(std::move(*client));
    co_return co_await std::move(call);
  }
  co_return unknown_command(name);
}

}  // namespace velarin::app
