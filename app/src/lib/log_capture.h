#pragma once
// Captures the application's log lines (without timestamps) so tests can assert them exactly.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velarin::app {

class LogCaptureSink;

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines as "[target] [LEVEL] message".
  std::vector<std::string> lines() const;
  // Lines that do not come from debug or trace records.
  std::vector<std::string> lines_above_debug() const;
  bool contains(const std::string& line) const;
  // Waits (bounded) until `line` was logged.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  void clear();

 private:
  std::shared_ptr<LogCaptureSink> sink_;
};

}  // namespace velarin::app
