// What the page may send: malformed arguments are refused with a text naming the command and the
// argument, before anything runs.

#include <gtest/gtest.h>

#include "commands/command_handler.h"
#include "commands/page_arguments.h"
#include "testing/runtime.h"

namespace velarin::app {
namespace {

using json = nlohmann::json;

// PageArguments::read checks only the shape of the whole argument object; unsigned_number judges a
// value when it is asked for. Hence each read here succeeds and a bad value is refused one step
// later.
TEST(PageArguments, WindowNumbers) {
  struct Case {
    json value;
    // Empty means the value must be refused. The loop below asks for presence, so the accepted 0
    // is not mistaken for a refusal.
    std::optional<std::uint64_t> accepted;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits. A floating number passes when
  // it is whole, as 4096.0 does; 1.5 has a fraction and 1e30 is far above the range. Text and
  // booleans are not converted, so "12" and true are refused.
  const Case cases[] = {
      {0, 0},
      {18446744073709551615ull, 18446744073709551615ull},
      {4096.0, 4096},
      {-1, std::nullopt},
      {1.5, std::nullopt},
      {1e30, std::nullopt},
      {"12", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto args = PageArguments::read("add_window", {{"windowId", c.value}});
    ASSERT_TRUE(args.ok());
    auto id = args->unsigned_number("windowId");
    if (c.accepted) {
      ASSERT_TRUE(id.ok()) << c.value.dump();
      EXPECT_EQ(*id, *c.accepted);
    } else {
      ASSERT_FALSE(id.ok()) << c.value.dump();
      EXPECT_EQ(id.message(),
                "Invalid argument windowId for add_window: expected an unsigned 64-bit integer");
    }
  }
}

TEST(PageArguments, MalformedCallsAreRefusedWithTheCommandAndArgument) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // Keys are matched exactly: window_id for windowId counts as missing. Missing and null differ:
  // an absent permission is missing, a null one has the wrong type. Level names are
  // case-sensitive, so Interact is unknown. In start_hosting one bad id, the -2 in {1, -2},
  // refuses the whole list.
  const Case cases[] = {
      {"add_window", json::object(), "Invalid argument windowId for add_window: missing"},
      {"add_window", {{"window_id", 3}}, "Invalid argument windowId for add_window: missing"},
      {"remove_window", json::array({3}), "Invalid arguments for remove_window: expected an object"},
      {"grant_permission",
       {{"clientId", 5}, {"permission", "interact"}},
       "Invalid argument clientId for grant_permission: expected a string"},
      {"grant_permission", {{"clientId", "x"}}, "Invalid argument permission for grant_permission: missing"},
      {"change_permission",
       {{"clientId", "x"}, {"permission", nullptr}},
       "Invalid argument permission for change_permission: expected a string"},
      {"grant_permission",
       {{"clientId", "x"}, {"permission", "full_control"}},
       "Invalid argument permission for grant_permission: unknown permission level \"full_control\", "
       "expected one of: hidden, observe, mix_control, interact"},
      {"change_permission",
       {{"clientId", "x"}, {"permission", "Interact"}},
       "Invalid argument permission for change_permission: unknown permission level \"Interact\", "
       "expected one of: hidden, observe, mix_control, interact"},
      {"grant_permission",
       {{"clientId", "x"}, {"permission", ""}},
       "Invalid argument permission for grant_permission: unknown permission level \"\", "
       "expected one of: hidden, observe, mix_control, interact"},
      {"deny_client",
       {{"clientId", nullptr}},
       "Invalid argument clientId for deny_client: expected a string"},
      {"set_driver", json::object(), "Invalid argument clientId for set_driver: missing"},
      {"set_driver",
       {{"clientId", 7}},
       "Invalid argument clientId for set_driver: expected a string or null"},
      {"start_hosting", json::object(), "Invalid argument params for start_hosting: missing"},
      {"start_hosting", {{"params", "all"}}, "Invalid argument params for start_hosting: expected an object"},
      {"start_hosting",
       {{"params", {{"windowIds", {1}}}}},
       "Invalid argument params for start_hosting: missing window_ids"},
      {"start_hosting",
       {{"params", {{"window_ids", {1, -2}}}}},
       "Invalid argument params for start_hosting: window_ids must be a list of unsigned 64-bit integers"},
      {"start_hosting",
       {{"params", {{"window_ids", {1}}, {"password", 1234}}}},
       "Invalid argument params for start_hosting: password must be a string or null"},
      {"format_disk", json::object(), "Unknown command: format_disk"},
  };
  // No services at all: a call that got past its checks would crash here.
  CommandHandler handler{HostCommands(AppState(), CommandServices{})};
  velarin::host::testing::Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const CommandResult result = runtime.run(handler.run(c.command, c.args));
    // The message is read next, so a call that unexpectedly succeeded must stop the test first.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), c.error);
  }
  // The kind tells the caller which of run_sync and run to use. Names match exactly, so
  // Stop_Hosting is unknown although stop_hosting exists.
  EXPECT_EQ(command_kind("check_permissions"), CommandKind::synchronous);
  EXPECT_EQ(command_kind("request_permissions"), CommandKind::synchronous);
  EXPECT_EQ(command_kind("stop_hosting"), CommandKind::asynchronous);
  EXPECT_EQ(command_kind("Stop_Hosting"), CommandKind::unknown);
  // The synchronous path checks the shape of its arguments too, even for a command that takes
  // none.
  EXPECT_EQ(handler.run_sync("check_permissions", json::array()).message(),
            "Invalid arguments for check_permissions: expected an object");
}

// The good path through the nested object: 4.0 is read as 4, the order 9, 4 is kept and an empty
// password becomes none, so later code sees a single form for no password.
TEST(PageArguments, StartHostingParams) {
  auto args =
      PageArguments::read("start_hosting", {{"params", {{"window_ids", {9, 4.0}}, {"password", ""}}}});
  ASSERT_TRUE(args.ok());
  auto params = args->start_hosting_params("params");
  ASSERT_TRUE(params.ok()) << params.message();
  EXPECT_EQ(params->window_ids, (std::vector<std::uint64_t>{9, 4}));
  EXPECT_EQ(params->password, std::nullopt);
}

}  // namespace
}  // namespace velarin::app
