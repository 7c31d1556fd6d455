#pragma once
// The twelve commands by name: one table of {name, how it runs, what runs it}, read by the handler
// below and by the shell's dispatch. The two permission commands run synchronously, the other ten as
// tasks; every handler checks its page arguments before anything runs. An unknown name is rejected.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <span>
#include <string_view>

#include "commands/arrival_order.h"
#include "commands/host_commands.h"

namespace velarin::app {

enum class CommandKind { unknown, synchronous, asynchronous };

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  bool in_page_order;  // takes the AppState lock: not before the commands the page issued earlier
  CommandResult (*run_sync)(const HostCommands&);  // synchronous commands only
  boost::asio::awaitable<CommandResult> (*run)(const HostCommands&, const PageArguments&);  // the others
};

std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);  // null for an unknown name
CommandKind command_kind(std::string_view name);

// "Unknown command: {}"
Error unknown_command(std::string_view name);

class CommandHandler {
 public:
  explicit CommandHandler(HostCommands commands)
      : commands_(std::move(commands)), order_(std::make_shared<ArrivalOrder>()) {}

  // For synchronous commands; other names are rejected.
  CommandResult run_sync(std::string_view name, const nlohmann::json& args) const;
  // For asynchronous commands; other names are rejected. Arguments are checked before anything runs.
  // The command takes its place in the page's order when run is called, not when the task starts:
  // call it in the order the page issued the commands.
  boost::asio::awaitable<CommandResult> run(std::string name, nlohmann::json args) const;

  const HostCommands& commands() const { return commands_; }

 private:
  boost::asio::awaitable<CommandResult> run_in_place(std::string name, nlohmann::json args,
                                                     ArrivalOrder::Place place) const;

  HostCommands commands_;
  std::shared_ptr<ArrivalOrder> order_;
};

}  // namespace velarin::app
