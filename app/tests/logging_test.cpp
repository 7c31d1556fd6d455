#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "lib/log_capture.h"
#include "lib/logging.h"

namespace velarin::app {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("velarin-log-test-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Logging, EveryLevelOfBothTargetsReachesTheOutputsInTheLineFormat) {
  LogCapture capture;
  const Logger app{kAppTarget};
  const Logger host{kHostTarget};
  app.trace("t {}", 1);
  app.debug("d {}", 2);
  host.info("Successfully registered with session ID: {}", "abc");
  host.warn("Failed to parse message: {} - error: {}", "x", "y");
  host.error("Registration failed: {} - {}", "rate_limited", "slow down");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "[app_lib] [TRACE] t 1",
                                 "[app_lib] [DEBUG] d 2",
                                 "[app_lib::host] [INFO] Successfully registered with session ID: abc",
                                 "[app_lib::host] [WARN] Failed to parse message: x - error: y",
                                 "[app_lib::host] [ERROR] Registration failed: rate_limited - slow down",
                             }));
}

TEST(Logging, FileLinesCarryATimestampAndRotateAtTheSizeLimit) {
  const auto dir = fresh_dir("file");
  const auto file = dir / "velarin-host.log";
  ASSERT_TRUE(init_logging({.standard_output = false, .file = file}).ok());
  const Logger host{kHostTarget};
  host.info("Connection closed");

  auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 1u);
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:?\d\d \[app_lib::host\] \[INFO\] Connection closed)");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];

  // Enough text to pass the limit once: the live file starts over, the old one is kept beside it.
  const std::string filler(200, 'x');
  for (int i = 0; i < 250; ++i) host.debug("{} {}", i, filler);
  EXPECT_LE(fs::file_size(file), kLogFileLimit);
  ASSERT_TRUE(fs::exists(dir / "velarin-host.1.log"));
  EXPECT_LE(fs::file_size(dir / "velarin-host.1.log"), kLogFileLimit);
  EXPECT_EQ(read_lines(dir / "velarin-host.1.log").front(), lines[0]);
}

TEST(Logging, TheLogFolderIsThePerUserStateDirectory) {
  const char* saved_state = std::getenv("XDG_STATE_HOME");
  const std::string saved = saved_state ? saved_state : "";
  ::setenv("XDG_STATE_HOME", "/var/tmp/state-home", 1);
  EXPECT_EQ(default_log_file(), fs::path("/var/tmp/state-home/velarin-host/logs/velarin-host.log"));
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(default_log_directory(), fs::path("/home/someone/.local/state/velarin-host/logs"));
  if (saved_state) ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace velarin::app
