/*
 * Turns the events of any thread into text lines kept under one mutex, which tests read as a copy
 * or as counts while the code under test still runs. The collector is in place from construction
 * to destruction.
 */
#pragma once
// Collects the host-agent library's events for exact assertions; removes the collector on destruction.

#include "events/events.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace velarin::host::testing {

class EventRecorder {
 public:
  EventRecorder() {
    // The lambda holds this object's address; the mutex member rules out copies and moves, so the
    // address stays valid until the destructor replaces the collector.
    set_event_collector([this](const Event& e) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(level_name(e.level)) + " " + e.message);
    });
  }
  ~EventRecorder() { set_event_collector({}); }

  // "<level> <message>" lines in arrival order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Compares whole lines, level included.
  std::size_t count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::size_t count_prefix(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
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
