#pragma once
// Looks an invocation up by name among the twelve commands, checks the page's arguments and runs it:
// the two permission commands synchronously, the other ten as tasks. An unknown name is rejected.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string_view>

#include "commands/host_commands.h"

namespace velarin::app {

enum class CommandKind { unknown, synchronous, asynchronous };

CommandKind command_kind(std::string_view name);

// "Unknown command: {}"
Error unknown_command(std::string_view name);

class CommandHandler {
 public:
  explicit CommandHandler(HostCommands commands) : commands_(std::move(commands)) {}

  // For synchronous commands; other names are rejected.
  CommandResult run_sync(std::string_view name, const nlohmann::json& args) const;
  // For asynchronous commands; other names are rejected. Arguments are checked before anything runs.
  boost::asio::awaitable<CommandResult> run(std::string name, nlohmann::json args) const;

  const HostCommands& commands() const { return commands_; }

 private:
  HostCommands commands_;
};

}  // namespace velarin::app
