/*
 * Checks the permission functions against a scripted system and the real X server. The scripted
 * one returns preset answers and notes each call, while a recorder catches the log lines, so
 * results, call order and exact wording can be compared. A recorder takes over the process-wide
 * collector and removes it when destroyed, so it must exist before the tested code logs, and two
 * must not overlap.
 */
#include "display_access/permissions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "events/tests/event_recorder.h"

namespace velarin::host {
namespace {

using Line = std::string;  // "<LEVEL> <message>"

struct Collected : testing::EventRecorder {
  // The same target as the log source in permissions.cpp, so events under unrelated targets stay
  // out of the exact comparisons.
  Collected() : EventRecorder("velarin_host::platform") {}
};

// Answers from a script and remembers what was asked, in order.
struct ScriptedSystem final : PermissionSystem {
  bool screen = false;
  bool input = false;
  std::vector<std::string> calls;
  // The comma operator notes the call first, then yields the preset answer as the return value.
  bool screen_capture_allowed() override { return calls.push_back("check screen"), screen; }
  bool request_screen_capture() override { return calls.push_back("request screen"), screen; }
  bool input_allowed() override { return calls.push_back("check input"), input; }
  bool request_input(bool prompt) override {
    return calls.push_back(prompt ? "request input with prompt" : "request input"), input;
  }
};

TEST(Permissions, CheckReadsBothAndLogsNothing) {
  Collected log;
  ScriptedSystem system;
  EXPECT_EQ(check_all_permissions(system),
            (PermissionSummary{PermissionState::Denied, PermissionState::Denied}));
  // Only one answer changes, so swapped fields would show up as Denied, Granted.
  system.screen = true;
  EXPECT_EQ(check_all_permissions(system),
            (PermissionSummary{PermissionState::Granted, PermissionState::Denied}));
  EXPECT_TRUE(log.lines().empty());
  // With position 0, rfind can match only at the start: "check screen" gives 0, "request screen"
  // gives npos.
  for (const auto& call : system.calls) EXPECT_EQ(call.rfind("check", 0), 0u) << call;
}

TEST(Permissions, RequestAllAsksScreenFirstThenInputWithPrompt) {
  struct Case {
    bool screen, input;
    PermissionSummary expected;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {true,
       true,
       {PermissionState::Granted, PermissionState::Granted},
       {"INFO Screen recording permission granted", "INFO Accessibility permission granted"}},
      {false,
       false,
       {PermissionState::Denied, PermissionState::Denied},
       {"WARN Screen recording permission denied. Make sure the X display in DISPLAY can be opened and read",
        "WARN Accessibility permission denied. Enable the XTEST extension of the X server"}},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the lines and calls of one do not count in the next.
    Collected log;
    ScriptedSystem system;
    system.screen = c.screen;
    system.input = c.input;
    EXPECT_EQ(request_all_permissions(system), c.expected);
    EXPECT_EQ(log.lines(), c.lines);
    // Both cases expect the same two calls, even when the screen is denied.
    EXPECT_EQ(system.calls, (std::vector<std::string>{"request screen", "request input with prompt"}));
  }
}

TEST(Permissions, AccessibilityRequestPassesThePromptChoice) {
  ScriptedSystem system;
  system.input = true;
  EXPECT_EQ(request_accessibility_permission(false, system), PermissionState::Granted);
  // The missing "with prompt" shows that false reached the system unchanged.
  EXPECT_EQ(system.calls, std::vector<std::string>{"request input"});
}

TEST(Permissions, LogStatusOneLinePerPermissionScreenFirst) {
  using S = PermissionState;
  const std::string screen_denied =
      "Screen recording permission: DENIED - make sure the X display in DISPLAY can be opened and read";
  const std::string input_denied =
      "Accessibility permission: DENIED - input injection will not work. Enable the XTEST extension of the X "
      "server";
  struct Case {
    PermissionSummary summary;
    std::vector<Line> lines;
  };
  // Together the cases put each permission through all three states, and show that Denied is ERROR
  // for the screen but WARN for input.
  const Case cases[] = {
      {{S::Denied, S::Granted}, {"ERROR " + screen_denied, "INFO Accessibility permission: granted"}},
      {{S::Granted, S::Denied}, {"INFO Screen recording permission: granted", "WARN " + input_denied}},
      {{S::Unavailable, S::Unavailable},
       {"WARN Screen recording permission: unavailable on this system",
        "WARN Accessibility permission: unavailable on this system"}},
  };
  for (const auto& c : cases) {
    Collected log;
    log_status(c.summary);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

// The real system: under the test X server both are present; with no display both are denied.
TEST(SystemPermissions, ReflectWhatTheXServerOffers) {
  const char* display = std::getenv("DISPLAY");
  if (!display) GTEST_SKIP() << "needs an X server (run under scripts/with-services)";
  EXPECT_EQ(check_all_permissions(), (PermissionSummary{PermissionState::Granted, PermissionState::Granted}));

  // Copied first, because setenv may invalidate the string that getenv returned.
  const std::string saved = display;
  setenv("DISPLAY", ":4321", 1);  // nothing listens there
  Collected log;
  EXPECT_EQ(request_all_permissions(), (PermissionSummary{PermissionState::Denied, PermissionState::Denied}));
  EXPECT_EQ(log.lines().size(), 2u);
  // Restored for later tests in this process; the EXPECT checks above do not end the test on
  // failure, so this line is still reached.
  setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace velarin::host
