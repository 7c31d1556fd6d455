#pragma once
// The application's logging facility: every record of the targets "app_lib" and "app_lib::host", at
// every level, goes to standard output and to a size-rotated log file. Lines read
//   <timestamp> [<target>] [<LEVEL>] <message>
//
// The log file lives in the per-user state directory:
//   $XDG_STATE_HOME/velarin-host/logs/velarin-host.log, or ~/.local/state/velarin-host/logs/ when
//   XDG_STATE_HOME is unset; it is rotated at 40,000 bytes, keeping the two previous files
//   (velarin-host.1.log, velarin-host.2.log).

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "velarin/shared/result.h"

namespace velarin::app {

inline constexpr std::string_view kAppTarget = "app_lib";
inline constexpr std::string_view kHostTarget = "app_lib::host";
inline constexpr std::size_t kLogFileLimit = 40'000;
inline constexpr std::size_t kLogFilesKept = 2;

std::filesystem::path default_log_directory();
std::filesystem::path default_log_file();

struct LogOutputs {
  bool standard_output = true;
  std::optional<std::filesystem::path> file = default_log_file();
};

// Installs the outputs. Records logged before reach only the sinks added with add_log_sink. A file
// that cannot be opened is reported and standard output still works.
Status init_logging(const LogOutputs& outputs = {});

// The formatter every output uses; `with_timestamp` false gives what tests assert on.
std::unique_ptr<spdlog::formatter> make_line_formatter(bool with_timestamp = true);

// Extra outputs (tests capture lines through these).
void add_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

// A module's logger: `const Logger log{kHostTarget}; log.info("Connection closed");`
class Logger {
 public:
  explicit Logger(std::string_view target) : logger_(logger_for(target)) {}

  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) const {
    logger_->log(spdlog::level::err, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... a) const {
    logger_->log(spdlog::level::warn, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) const {
    logger_->log(spdlog::level::info, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) const {
    logger_->log(spdlog::level::debug, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void trace(fmt::format_string<Args...> f, Args&&... a) const {
    logger_->log(spdlog::level::trace, f, std::forward<Args>(a)...);
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace velarin::app
