/*
 * Gives each target one cached logger and sends the records of all of them through a single shared
 * fan-out sink. Outputs are attached to that fan-out, by init_logging() or directly through
 * add_log_sink(), and each one formats lines for itself. Loggers and outputs can therefore be
 * created in either order.
 */
#include "lib/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace velarin::app {
namespace {

std::string_view level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "OFF";
  }
}

class LevelWordFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto word = level_word(msg.level);
    dest.append(word.data(), word.data() + word.size());
  }
  // spdlog clones formatters, and a custom flag has to supply its own copy for that.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWordFlag>(); }
};

// One fan-out sink behind every target's logger, so outputs added later reach loggers made earlier.
std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out() {
  // Built on first use, so a logger created during static initialisation already finds it.
  static const auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::dist_sink_mt>();
    s->set_level(spdlog::level::trace);
    return s;
  }();
  return sink;
}

}  // namespace

std::filesystem::path default_log_directory() {
  std::filesystem::path base;
  // A relative XDG_STATE_HOME is ignored and an empty HOME counts as unset. With only HOME=/home/u
  // the result is /home/u/.local/state/velarin-host/logs.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / "velarin-host" / "logs";
}

std::filesystem::path default_log_file() { return default_log_directory() / "velarin-host.log"; }

std::unique_ptr<spdlog::formatter> make_line_formatter(bool with_timestamp) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // Must precede set_pattern(), which compiles the pattern and has to know the '*' flag by then.
  formatter->add_flag<LevelWordFlag>('*');
  formatter->set_pattern(with_timestamp ? "%Y-%m-%dT%H:%M:%S.%e%z [%n] [%*] %v" : "[%n] [%*] %v");
  return formatter;
}

// Standard output is attached first, so it stays in place when opening the file fails. Each call
// adds new sinks, so a second call would print every line twice.
Status init_logging(const LogOutputs& outputs) {
  if (outputs.standard_output) {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(make_line_formatter());
    add_log_sink(out);
  }
  if (!outputs.file) return {};
  try {
    std::filesystem::create_directories(outputs.file->parent_path());
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(outputs.file->string(), kLogFileLimit,
                                                                       kLogFilesKept);
    file->set_formatter(make_line_formatter());
    add_log_sink(file);
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
  return {};
}

void add_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  // Overrides any threshold the caller had set on the sink.
  sink->set_level(spdlog::level::trace);
  fan_out()->add_sink(sink);
}

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { fan_out()->remove_sink(sink); }

// Lookup and creation share one lock, so two threads asking for the same target get the same
// logger. std::less<> lets the map be searched by string_view without building a string.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::lock_guard lock(mutex);
  if (auto it = loggers.find(target); it != loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), fan_out());
  // An spdlog logger starts at info, which would drop debug and trace records before they reached
  // a sink.
  logger->set_level(spdlog::level::trace);
  // Every line reaches the file at once: a crash must not eat the last records.
  logger->flush_on(spdlog::level::trace);
  loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace velarin::app
