/*
 * Turns a command name and JSON arguments into a call on HostCommands, by way of one constant
 * table. A synchronous command runs at once through run_sync. An asynchronous one goes through
 * run, which takes a place in line during the call itself, and then through run_in_place, which
 * waits for that place inside the task. Each table entry fills just the function pointer that fits
 * its kind and leaves the other null, so the kind is checked before either pointer is called.
 */
#include "commands/command_handler.h"

#include <array>

namespace velarin::app {

namespace asio = boost::asio;

namespace {

using Args = const PageArguments&;
using Commands = const HostCommands&;
using Task = asio::awaitable<CommandResult>;

// Each handler reads every argument first, so a malformed call never reaches the session.
const std::array<CommandEntry, 12> kCommands{{
    {"check_permissions", CommandKind::synchronous, false, [](Commands c) { return c.check_permissions(); },
     nullptr},
    {"request_permissions", CommandKind::synchronous, false,
     [](Commands c) { return c.request_permissions(); }, nullptr},
    {"get_available_windows", CommandKind::asynchronous, false, nullptr,
     [](Commands c, Args) -> Task {
       auto call = c.get_available_windows();
       co_return co_await std::move(call);
     }},
    {"start_hosting", CommandKind::asynchronous, true, nullptr,
     [](Commands c, Args a) -> Task {
       // The error is returned before c.start_hosting is called, so bad params neither wait for
       // the lock nor touch a running session.
       auto params = a.start_hosting_params("params");
       if (!params) co_return params.error();
       auto call = c.start_hosting(std::move(*params));
       co_return co_await std::move(call);
     }},
    {"stop_hosting", CommandKind::asynchronous, true, nullptr,
     [](Commands c, Args) -> Task {
       auto call = c.stop_hosting();
       co_return co_await std::move(call);
     }},
    {"get_capture_windows", CommandKind::asynchronous, true, nullptr,
     [](Commands c, Args) -> Task {
       auto call = c.get_capture_windows();
       co_return co_await std::move(call);
     }},
    {"add_window", CommandKind::asynchronous, true, nullptr,
     [](Commands c, Args a) -> Task {
       auto id = a.unsigned_number("windowId");
       if (!id) co_return id.error();
       auto call = c.add_window(*id);
       co_return co_await std::move(call);
     }},
    {"remove_window", CommandKind::asynchronous, true, nullptr,
     [](Commands c, Args a) -> Task {
       auto id = a.unsigned_number("windowId");
       if (!id) co_return id.error();
       auto call = c.remove_window(*id);
       co_return co_await std::move(call);
     }},
    {"change_permission", CommandKind::asynchronous, true, nullptr,
     [](Commands c, Args a) -> Task {
       auto client = a.text("clientId");
       if (!client) co_return client.error();
       auto permission = a.permission_level("permission");
       if (!permission) co_return permission.error();
       auto call = c.change_permission(std::move(*client), *permission);
       co_return co_await std::move(call);
     }},
    {"grant_permission", CommandKind::asynchronous, true, nullptr,
     [](Commands c, Args a) -> Task {
       auto client = a.text("clientId");
       if (!client) co_return client.error();
       auto permission = a.permission_level("permission");
       if (!permission) co_return permission.error();
       auto call = c.grant_permission(std::move(*client), *permission);
       co_return co_await std::move(call);
     }},
    {"deny_client", CommandKind::asynchronous, true, nullptr,
     [](Commands c, Args a) -> Task {
       auto client = a.text("clientId");
       if (!client) co_return client.error();
       auto call = c.deny_client(std::move(*client));
       co_return co_await std::move(call);
     }},
    {"set_driver", CommandKind::asynchronous, true, nullptr,
     [](Commands c, Args a) -> Task {
       // Null is a valid value here, unlike in the other client commands: it is passed on as an
       // empty optional. A call that leaves the key out is still rejected.
       auto client = a.text_or_null("clientId");
       if (!client) co_return client.error();
       auto call = c.set_driver(std::move(*client));
       co_return co_await std::move(call);
     }},
}};

}  // namespace

// The span views a constant with static lifetime, so callers may keep it.
std::span<const CommandEntry> command_table() {
  return kCommands;
}

// Names must match exactly, including case. The pointer leads into the constant table and stays
// valid for the life of the program.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands)
    if (entry.name == name) return &entry;
  return nullptr;
}

CommandKind command_kind(std::string_view name) {
  const CommandEntry* entry = find_command(name);
  return entry ? entry->kind : CommandKind::unknown;
}

// The name is copied into a string first because a string_view cannot be joined to text with +.
Error unknown_command(std::string_view name) {
  return make_error("Unknown command: " + std::string(name));
}

// The shape of the arguments is checked before the name, so an unknown command called with a list
// such as [1] is told about its arguments, not its name.
CommandResult CommandHandler::run_sync(std::string_view name, const nlohmann::json& args) const {
  auto checked = PageArguments::read(name, args);
  if (!checked) return checked.error();
  const CommandEntry* entry = find_command(name);
  // Asynchronous entries have a null run_sync, so this check must come before the call below.
  if (!entry || entry->kind != CommandKind::synchronous) return unknown_command(name);
  return entry->run_sync(commands_);
}

// Not a coroutine: the place is taken now, in the caller's order.
asio::awaitable<CommandResult> CommandHandler::run(std::string name, nlohmann::json args) const {
  // An unknown name is not rejected yet: it gets an empty place, which waits for nobody, and
  // run_in_place reports it once the task runs.
  const CommandEntry* entry = find_command(name);
  auto place = entry && entry->in_page_order ? order_->take() : ArrivalOrder::Place{};
  return run_in_place(std::move(name), std::move(args), std::move(place));
}

// A command in the page's order keeps its place until it ends: the lock it takes is held that long, so
// the next one could not have it sooner.
asio::awaitable<CommandResult> CommandHandler::run_in_place(std::string name, nlohmann::json args,
                                                            ArrivalOrder::Place place) const {
  // Returning early here or below holds up no later command: the place is a parameter of this
  // coroutine, and its destructor leaves the line.
  auto checked = PageArguments::read(name, args);
  if (!checked) co_return checked.error();
  const CommandEntry* entry = find_command(name);
  if (!entry || entry->kind != CommandKind::asynchronous) co_return unknown_command(name);
  // Waiting comes before the handler asks for the lock. If start_hosting took place 0 and
  // stop_hosting place 1, stop_hosting waits here even when its task starts first, until place 0
  // has been left.
  auto turn = place.reached();
  co_await std::move(turn);
  // The handler takes both arguments by reference. This frame keeps the checked arguments alive
  // while it is suspended, but commands_ is reached through this, so the CommandHandler must
  // outlive the task.
  auto call = entry->run(commands_, *checked);
  auto result = co_await std::move(call);
  // Leaving empties the place, so the destructor's later call does nothing. If the command throws,
  // the destructor is what lets the next one go.
  place.leave();
  co_return result;
}

}  // namespace velarin::app
