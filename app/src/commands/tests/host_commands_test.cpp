// The command layer without a display: the twelve commands while not hosting, hosting, and after the
// session ended on its own, with their exact results, texts, log lines and what reaches the session.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <set>

#include "commands/command_handler.h"
#include "commands/stop_steps.h"
#include "lib/log_capture.h"
#include "support/host_fixtures.h"

namespace velarin::app {
namespace {

namespace asio = boost::asio;
using session::CommandQueue;
using session::HostCommand;
using testing::FakeMedia;
using testing::Runtime;
using json = nlohmann::json;

// The fake start gives each handle this id, so a successful start_hosting must answer with exactly
// this text.
constexpr const char* kSession = "6f1c2a9e-0b7d-4c3e-9a51-2d8e7f604b13";
constexpr const char* kClient = "0f3e9a1c-2b4d-4e6f-8a0b-1c2d3e4f5a6b";

// With `ended` the state still holds the handle but its queue is closed, which is how a session
// that finished by itself looks until someone stops it.
enum class Hosting { no, yes, ended };

// A state whose sessions come from a fake start: a real handle over a real command queue whose
// receiving end the test reads instead of a session loop.
struct Fixture {
  // Comes first because the queue and the fake media are built from its executor; members are
  // destroyed in reverse, so it also outlives them.
  Runtime runtime;
  AppState state;
  // Shared between the test and the handle, so the test can still drain it after stop_hosting has
  // dropped the handle from the state.
  std::shared_ptr<CommandQueue> queue = std::make_shared<CommandQueue>(runtime.context().get_executor());
  // Starts with windows 11 and 12 whatever ids the start was asked for, so a list of [11,12] after
  // a start comes from the media and not from the arguments.
  std::shared_ptr<FakeMedia> media =
      std::make_shared<FakeMedia>(runtime.context().get_executor(), std::vector<std::uint64_t>{11, 12});
  std::vector<std::pair<std::vector<std::uint64_t>, std::optional<std::string>>> starts;
  std::optional<std::string> start_failure;
  std::chrono::milliseconds start_delay{0};
  velarin::host::PermissionSummary permissions{velarin::host::PermissionState::Granted,
                                               velarin::host::PermissionState::Denied};
  Result<std::vector<WindowInfo>> windows = std::vector<WindowInfo>{};
  // Has to be declared before the handler, whose initialiser calls services() and takes this
  // pool's executor.
  asio::thread_pool blocking{1};
  CommandHandler handler{HostCommands(state, services())};
  LogCapture logs;

  // Waits for work still in the pool while the members that work may refer to are alive; member
  // destruction begins only after this body.
  ~Fixture() { blocking.join(); }

  // The lambdas keep `this` and read the fixture's fields when they are called, so a test can
  // change permissions, windows or the failure text after the handler exists.
  CommandServices services() {
    CommandServices s;
    s.check_permissions = [this] { return permissions; };
    s.request_permissions = [this] { return permissions; };
    s.enumerate_windows = [this] { return windows; };
    s.blocking = blocking.get_executor();
    s.start_session =
        [this](std::vector<std::uint64_t> ids,
               std::optional<std::string> password) -> asio::awaitable<Result<session::HostHandle>> {
      // Recorded before the delay and the failure, so the size of starts counts attempts and not
      // successes.
      starts.emplace_back(ids, password);
      if (start_delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, start_delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (start_failure) co_return make_error(*start_failure);
      co_return session::HostHandle(kSession, queue, media);
    };
    return s;
  }

  // Runs a command to its end either way: synchronous ones directly on the test thread, the rest,
  // unknown names included, as a coroutine that runtime.run waits for.
  CommandResult call(const std::string& name, json args = json::object()) {
    if (command_kind(name) == CommandKind::synchronous) return handler.run_sync(name, args);
    return runtime.run(handler.run(name, std::move(args)));
  }

  // Brings a fresh fixture into the wanted state through the real start_hosting command. A failed
  // ASSERT here leaves only this helper, not the test that called it.
  void enter(Hosting hosting) {
    if (hosting == Hosting::no) return;
    auto started = call("start_hosting", {{"params", {{"window_ids", {11, 12}}}}});
    ASSERT_TRUE(started.ok()) << started.message();
    // Later sends fail with channel closed, while the handle and the media stay in place.
    if (hosting == Hosting::ended) queue->commands.close();  // what the loop does when it ends
    logs.clear();
  }

  // A level command as the relay it becomes.
  static std::string relay_line(const std::string& to, const relay::FromHost& payload) {
    return "relay " + to + " " + relay::to_json(payload).dump();
  }

  // What reached the session's queue, as text.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (;;) {
      // Two layers: the outer optional is empty when nothing was received, the inner one when the
      // received item carries no command and is shown as end.
      std::optional<std::optional<HostCommand>> taken;
      // Runs the handler before returning or not at all, so `taken` can be read straight after; an
      // error also leaves it empty and ends the drain.
      queue->commands.try_receive([&](boost::system::error_code ec, std::optional<HostCommand> c) {
        if (!ec) taken = std::move(c);
      });
      if (!taken) return out;
      if (!*taken) {
        out.push_back("end");
      } else if (auto* a = std::get_if<session::Admit>(&**taken)) {
        out.push_back(relay_line(a->to, relay::PermissionGranted{a->level}));
      } else if (auto* c = std::get_if<session::ChangeLevel>(&**taken)) {
        out.push_back(relay_line(c->to, relay::PermissionChanged{c->level}));
      } else if (auto* r = std::get_if<session::Refuse>(&**taken)) {
        out.push_back(relay_line(r->to, relay::PermissionDenied{}));
      } else if (auto* k = std::get_if<session::Kick>(&**taken)) {
        out.push_back("kick " + k->client_id + " " + k->reason.value_or("<none>"));
      } else if (auto* w = std::get_if<session::StartWebRtc>(&**taken)) {
        out.push_back("start_webrtc " + w->client_id);
      } else if (auto* d = std::get_if<session::SetDriver>(&**taken)) {
        out.push_back("set_driver " + d->client_id.value_or("<none>"));
      } else {
        // Whatever no branch above matched prints as stop, so a further command type needs its own
        // branch before this one.
        out.push_back("stop");
      }
    }
  }

  std::vector<std::string> app_lines() const {
    std::vector<std::string> out;
    for (auto& l : logs.lines())
      if (l.rfind("[app_lib]", 0) == 0) out.push_back(l);
    return out;
  }
};

std::string shown(const CommandResult& r) {
  return r.ok() ? r->dump() : "error: " + r.message();
}

struct Case {
  const char* command;
  // An empty pair of braces in the table makes this a JSON null, not an empty object, so those
  // rows also show that null is accepted where a command takes no arguments.
  json args;
  Hosting hosting;
  std::string result;             // the JSON text, or "error: <text>"
  std::vector<std::string> sent;  // what reached the session
  std::vector<std::string> log;   // app_lib lines
};

// Some patterns run through the table. The commands that edit windows or address a client log
// before they look for a session, so the line appears even with the answer Not hosting. Window
// edits work on the media and still succeed once the session has ended, while change_permission,
// grant_permission and deny_client need the queue and report channel closed. set_driver and
// stop_hosting answer null in all three states.
TEST(HostCommands, EachCommandInEachState) {
  const std::string relay = std::string("relay ") + kClient + " ";
  // The sent lists are compared in order: grant_permission must queue the level before
  // start_webrtc, and deny_client the refusal before the kick. Adding window 12, already captured,
  // and removing 99, not captured, answer false and are not errors.
  const std::vector<Case> cases = {
      {"get_capture_windows", {}, Hosting::no, "error: Not hosting", {}, {}},
      {"get_capture_windows", {}, Hosting::yes, "[11,12]", {}, {}},
      {"get_capture_windows", {}, Hosting::ended, "[11,12]", {}, {}},
      {"add_window",
       {{"windowId", 13}},
       Hosting::no,
       "error: Not hosting",
       {},
       {"[app_lib] [INFO] Adding window 13 to capture"}},
      {"add_window",
       {{"windowId", 13}},
       Hosting::yes,
       "true",
       {},
       {"[app_lib] [INFO] Adding window 13 to capture"}},
      {"add_window",
       {{"windowId", 12}},
       Hosting::yes,
       "false",
       {},
       {"[app_lib] [INFO] Adding window 12 to capture"}},
      {"add_window",
       {{"windowId", 13}},
       Hosting::ended,
       "true",
       {},
       {"[app_lib] [INFO] Adding window 13 to capture"}},
      {"remove_window",
       {{"windowId", 11}},
       Hosting::no,
       "error: Not hosting",
       {},
       {"[app_lib] [INFO] Removing window 11 from capture"}},
      {"remove_window",
       {{"windowId", 11}},
       Hosting::yes,
       "true",
       {},
       {"[app_lib] [INFO] Removing window 11 from capture"}},
      {"remove_window",
       {{"windowId", 99}},
       Hosting::yes,
       "false",
       {},
       {"[app_lib] [INFO] Removing window 99 from capture"}},
      {"change_permission",
       {{"clientId", kClient}, {"permission", "mix_control"}},
       Hosting::no,
       "null",
       {},
       {std::string("[app_lib] [INFO] Changing permission to mix_control for client ") + kClient}},
      {"change_permission",
       {{"clientId", kClient}, {"permission", "mix_control"}},
       Hosting::yes,
       "null",
       {relay + R"({"permission":"mix_control","type":"PermissionChanged"})"},
       {std::string("[app_lib] [INFO] Changing permission to mix_control for client ") + kClient}},
      {"change_permission",
       {{"clientId", kClient}, {"permission", "observe"}},
       Hosting::ended,
       "error: channel closed",
       {},
       {std::string("[app_lib] [INFO] Changing permission to observe for client ") + kClient}},
      {"grant_permission",
       {{"clientId", kClient}, {"permission", "interact"}},
       Hosting::no,
       "null",
       {},
       {std::string("[app_lib] [INFO] Granting permission interact to client ") + kClient}},
      {"grant_permission",
       {{"clientId", kClient}, {"permission", "interact"}},
       Hosting::yes,
       "null",
       {relay + R"({"permission":"interact","type":"PermissionGranted"})",
        std::string("start_webrtc ") + kClient},
       {std::string("[app_lib] [INFO] Granting permission interact to client ") + kClient}},
      {"grant_permission",
       {{"clientId", kClient}, {"permission", "interact"}},
       Hosting::ended,
       "error: channel closed",
       {},
       {std::string("[app_lib] [INFO] Granting permission interact to client ") + kClient}},
      {"deny_client",
       {{"clientId", kClient}},
       Hosting::no,
       "null",
       {},
       {std::string("[app_lib] [INFO] Denying client ") + kClient}},
      {"deny_client",
       {{"clientId", "not-an-id"}},
       Hosting::yes,
       "null",
       {R"(relay not-an-id {"type":"PermissionDenied"})", "kick not-an-id Connection denied by host"},
       {"[app_lib] [INFO] Denying client not-an-id"}},
      {"deny_client",
       {{"clientId", kClient}},
       Hosting::ended,
       "error: channel closed",
       {},
       {std::string("[app_lib] [INFO] Denying client ") + kClient}},
      {"set_driver",
       {{"clientId", kClient}},
       Hosting::no,
       "null",
       {},
       {std::string("[app_lib] [INFO] Setting driver to Some(\"") + kClient + "\")"}},
      {"set_driver",
       {{"clientId", kClient}},
       Hosting::yes,
       "null",
       {std::string("set_driver ") + kClient},
       {std::string("[app_lib] [INFO] Setting driver to Some(\"") + kClient + "\")"}},
      {"set_driver",
       {{"clientId", nullptr}},
       Hosting::yes,
       "null",
       {"set_driver <none>"},
       {"[app_lib] [INFO] Setting driver to None"}},
      {"set_driver",
       {{"clientId", kClient}},
       Hosting::ended,
       "null",
       {},
       {std::string("[app_lib] [INFO] Setting driver to Some(\"") + kClient + "\")"}},
      {"stop_hosting", {}, Hosting::no, "null", {}, {}},
      {"stop_hosting", {}, Hosting::yes, "null", {"stop", "end"}, {}},
      {"stop_hosting", {}, Hosting::ended, "null", {}, {}},
      {"start_hosting",
       {{"params", {{"window_ids", json::array()}}}},
       Hosting::no,
       "error: No windows selected for sharing",
       {},
       {}},
      {"start_hosting",
       {{"params", {{"window_ids", json::array()}}}},
       Hosting::yes,
       "error: Already hosting",
       {},
       {}},
      {"start_hosting",
       {{"params", {{"window_ids", {5}}}}},
       Hosting::ended,
       "error: Already hosting",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump() + " hosting=" + std::to_string(int(c.hosting)));
    Fixture f;
    f.enter(c.hosting);
    EXPECT_EQ(shown(f.call(c.command, c.args)), c.result);
    EXPECT_EQ(f.queued(), c.sent);
    EXPECT_EQ(f.app_lines(), c.log);
  }
}

TEST(HostCommands, StartHostingStoresTheSessionAndPassesThePassword) {
  struct PasswordCase {
    json password;
    std::optional<std::string> given;
  };
  // Three kinds of password: absent, empty and real. Both of the first two must arrive as no
  // password.
  const PasswordCase cases[] = {{nullptr, std::nullopt}, {"", std::nullopt}, {"s3cret", "s3cret"}};
  for (const auto& c : cases) {
    Fixture f;
    json params = {{"window_ids", {7, 3}}};
    // The null row leaves the key out altogether, so it tests an absent password and not an
    // explicit null.
    if (!c.password.is_null()) params["password"] = c.password;
    EXPECT_EQ(shown(f.call("start_hosting", {{"params", params}})),
              std::string(R"({"session_id":")") + kSession + "\"}");
    ASSERT_EQ(f.starts.size(), 1u);
    EXPECT_EQ(f.starts[0].first, (std::vector<std::uint64_t>{7, 3}));
    EXPECT_EQ(f.starts[0].second, c.given) << "empty text means no password";
    EXPECT_EQ(shown(f.call("get_capture_windows")), "[11,12]") << "the session is stored";
  }
  Fixture failing;
  failing.start_failure = "Timed out connecting to signaling server";
  EXPECT_EQ(shown(failing.call("start_hosting", {{"params", {{"window_ids", {1}}}}})),
            "error: Timed out connecting to signaling server");
  EXPECT_EQ(shown(failing.call("get_capture_windows")), "error: Not hosting")
      << "a failed start leaves no session";
}

// Both starts are spawned before either is waited for. Only if the lock is held for the whole
// start does the second see the outcome of the first: Already hosting after a success, a fresh
// attempt after a failure.
TEST(HostCommands, TwoStartsTogetherTakeTurns) {
  for (bool first_fails : {false, true}) {
    Fixture f;
    f.start_delay = std::chrono::milliseconds(100);
    if (first_fails) f.start_failure = "Connection refused";
    json args = {{"params", {{"window_ids", {1}}}}};
    auto first = asio::co_spawn(f.runtime.context(),
                                testing::as_optional(f.handler.run("start_hosting", args)), asio::use_future);
    auto second = asio::co_spawn(
        f.runtime.context(), testing::as_optional(f.handler.run("start_hosting", args)), asio::use_future);
    // A bounded wait turns a lock that is never released into a test failure; get() alone would
    // block for good.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Either may take the lock first; the other waits for it to finish.
    std::multiset<std::string> results{shown(*first.get()), shown(*second.get())};
    if (first_fails) {
      EXPECT_EQ(results, (std::multiset<std::string>{"error: Connection refused", "error: Connection refused"}));
      EXPECT_EQ(f.starts.size(), 2u) << "the second starts its own attempt";
    } else {
      EXPECT_EQ(results, (std::multiset<std::string>{std::string(R"({"session_id":")") + kSession + "\"}",
                                                     "error: Already hosting"}));
      EXPECT_EQ(f.starts.size(), 1u) << "the second waited for the first";
    }
  }
}

// Both sides must exceed 100: 101 x 101 stays, 100 x 400 and 400 x 100 go, and windows 1 and 4
// keep their order.
TEST(HostCommands, WindowListDropsSmallWindowsAndKeepsOrder) {
  Fixture f;
  f.windows = std::vector<WindowInfo>{
      {.window_id = 1, .pid = 9, .title = "Mixer", .app_name = "Ardent", .width = 101, .height = 101},
      {.window_id = 2, .title = "tall", .app_name = "x", .width = 100, .height = 400},
      {.window_id = 3, .title = "wide", .app_name = "x", .width = 400, .height = 100},
      {.window_id = 4, .title = "<b>\"Arrange\"</b>", .app_name = "", .width = 1920, .height = 1080},
  };
  // Comparing text also fixes the order of the keys. pid is left out, the empty app_name is kept,
  // quotes are escaped as JSON requires and the angle brackets stay as they are.
  EXPECT_EQ(shown(f.call("get_available_windows")),
            R"([{"id":1,"title":"Mixer","app_name":"Ardent","width":101,"height":101},)"
            R"({"id":4,"title":"<b>\"Arrange\"</b>","app_name":"","width":1920,"height":1080}])");
  f.windows = make_error("Failed to get window list");
  EXPECT_EQ(shown(f.call("get_available_windows")),
            "error: Failed to enumerate windows: Failed to get window list");
}

TEST(HostCommands, PermissionStatusKeysInOrder) {
  Fixture f;
  EXPECT_EQ(shown(f.call("check_permissions")),
            R"({"screen_recording":"granted","accessibility":"denied","all_granted":false})");
  f.permissions.accessibility = velarin::host::PermissionState::Granted;
  EXPECT_EQ(shown(f.call("request_permissions")),
            R"({"screen_recording":"granted","accessibility":"granted","all_granted":true})");
  // Unavailable counts as not granted, so all_granted falls back to false even with accessibility
  // granted.
  f.permissions.screen_recording = velarin::host::PermissionState::Unavailable;
  EXPECT_EQ(shown(f.call("check_permissions")),
            R"({"screen_recording":"unavailable","accessibility":"granted","all_granted":false})");
}

// An empty list is still a running session: get_capture_windows answers [] and not the error Not
// hosting, and it takes stop_hosting to end it. The second stop finds nothing and still answers
// null.
TEST(HostCommands, RemovingTheLastWindowLeavesAnEmptyList) {
  Fixture f;
  f.enter(Hosting::yes);
  EXPECT_EQ(shown(f.call("remove_window", {{"windowId", 11}})), "true");
  EXPECT_EQ(shown(f.call("remove_window", {{"windowId", 12}})), "true");
  EXPECT_EQ(shown(f.call("get_capture_windows")), "[]");
  EXPECT_EQ(shown(f.call("stop_hosting")), "null");
  EXPECT_EQ(shown(f.call("stop_hosting")), "null");
}

// The page's auto-refresh issues its adds and removes in one go; the runtime may start their tasks in
// any order (here: the reverse), and still the lock sees them in the order they were issued.
TEST(HostCommands, CommandsReachTheLockInTheOrderIssued) {
  Fixture f;
  f.enter(Hosting::yes);
  // Calling run only creates the coroutine; its body waits until it is spawned. The place in the
  // order must therefore be taken during the call itself, not when the task starts.
  std::vector<asio::awaitable<CommandResult>> issued;
  for (std::uint64_t id = 100; id < 110; ++id)
    issued.push_back(f.handler.run("add_window", {{"windowId", id}}));
  // Each removal targets an id added above, so it answers true only if its addition went first.
  for (std::uint64_t id = 100; id < 105; ++id)
    issued.push_back(f.handler.run("remove_window", {{"windowId", id}}));
  std::vector<std::future<std::optional<CommandResult>>> results;
  // Spawned back to front, so the removal of 104 starts first and the addition of 100 last; a lock
  // that followed start order would make the removals answer false.
  for (auto it = issued.rbegin(); it != issued.rend(); ++it)
    results.push_back(
        asio::co_spawn(f.runtime.context(), testing::as_optional(std::move(*it)), asio::use_future));
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(shown(*r.get()), "true");
  }
  EXPECT_EQ(shown(f.call("get_capture_windows")), "[11,12,105,106,107,108,109]");
}

// A stop reports true only to the caller that found a session. Of two handlers for one user action
// just one therefore logs and queues stop and end; the other returns false without a trace.
TEST(StopSteps, LogTheirLinesOnlyWhenASessionWasStopped) {
  const std::pair<StopCause, std::string> causes[] = {
      {StopCause::window_closing, "[app_lib] [INFO] Window closing - stopping host gracefully"},
      {StopCause::app_exiting, "[app_lib] [INFO] App exiting - stopping host gracefully"},
      {StopCause::page_process_ended, "[app_lib] [INFO] The page's process ended - stopping host gracefully"},
  };
  for (const auto& [cause, first] : causes) {
    Fixture f;
    EXPECT_FALSE(f.runtime.run(stop_host_gracefully(f.state, cause)));
    EXPECT_TRUE(f.app_lines().empty());
    f.enter(Hosting::yes);
    EXPECT_TRUE(f.runtime.run(stop_host_gracefully(f.state, cause)));
    // the other handler of the same user action
    EXPECT_FALSE(f.runtime.run(stop_host_gracefully(f.state, cause)));
    // Read after both calls, so exactly these two lines also prove that the second call logged
    // nothing.
    EXPECT_EQ(f.app_lines(), (std::vector<std::string>{first, "[app_lib] [INFO] Host stopped successfully"}));
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"stop", "end"}));
    EXPECT_EQ(shown(f.call("get_capture_windows")), "error: Not hosting");
  }
  Fixture ended;
  ended.enter(Hosting::ended);
  // The queue is closed, so the stop cannot be delivered; the success line must come all the same.
  ended.runtime.run(stop_host_gracefully(ended.state, StopCause::app_exiting));
  EXPECT_EQ(ended.app_lines().back(), "[app_lib] [INFO] Host stopped successfully") << "the stop never fails";
}

}  // namespace
}  // namespace velarin::app
