#pragma once
// Collects the host-agent library's events for exact assertions.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "events/events.h"

namespace velarin::host::testing {

class EventLog {
 public:
  EventLog() {
    set_event_collector([this](const Event& e) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(level_name(e.level)) + " " + e.message);
      if (std::getenv("VELARIN_PRINT_EVENTS")) std::fprintf(stderr, "event: %s\n", lines_.back().c_str());
    });
  }
  ~EventLog() { set_event_collector({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines at `level` and above that name no stream detail, in order.
  std::vector<std::string> matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace velarin::host::testing
