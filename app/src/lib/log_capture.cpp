/*
 * Keeps formatted log records in memory and lets callers search them or wait for one. A LogCapture
 * registers its sink with the logging fan-out for as long as it lives; logging threads append
 * while readers work on copies taken under the sink's mutex.
 */
#include "lib/log_capture.h"

#include <algorithm>
#include <thread>

#include "lib/logging.h"

namespace velarin::app {

class LogCaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Entry {
    spdlog::level::level_enum level;
    std::string line;
  };

  LogCaptureSink() { set_formatter(make_line_formatter(false)); }

  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held; locking it again here would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    entries_.push_back({msg.level, std::move(line)});
  }
  void flush_() override {}

 private:
  std::vector<Entry> entries_;
};

LogCapture::LogCapture() : sink_(std::make_shared<LogCaptureSink>()) { add_log_sink(sink_); }
// The fan-out shares ownership of the sink, so without this it would go on collecting.
LogCapture::~LogCapture() { remove_log_sink(sink_); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (auto& e : sink_->entries()) out.push_back(e.line);
  return out;
}

std::vector<std::string> LogCapture::lines_above_debug() const {
  std::vector<std::string> out;
  for (auto& e : sink_->entries())
    if (e.level >= spdlog::level::info) out.push_back(e.line);
  return out;
}

// Compares whole lines, prefix included, as in "[app_lib::host] [INFO] Connection closed".
bool LogCapture::contains(const std::string& line) const {
  auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

// Polls every 5 ms and looks before checking the deadline, so a line already captured succeeds
// even with a zero limit. Call clear() first to wait for a new occurrence.
bool LogCapture::wait_for(const std::string& line, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!contains(line)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace velarin::app
