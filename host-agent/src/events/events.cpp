/*
 * Holds one process-wide collector and calls it on the thread that emits the event. A mutex guards
 * the pointer, and an atomic flag mirrors whether one is set, so event() can skip formatting
 * without taking the lock.
 */
#include "events/events.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace velarin::host {
namespace {

std::mutex collector_mutex;
std::shared_ptr<const EventCollector> collector;  // guarded by collector_mutex
std::atomic<bool> collector_installed{false};

}  // namespace

std::string_view level_name(EventLevel level) {
  switch (level) {
    case EventLevel::error: return "ERROR";
    case EventLevel::warn: return "WARN";
    case EventLevel::info: return "INFO";
    case EventLevel::debug: return "DEBUG";
    case EventLevel::trace: return "TRACE";
  }
  return "INFO";
}

void set_event_collector(EventCollector next) {
  std::lock_guard lock(collector_mutex);
  if (next) {
    collector = std::make_shared<const EventCollector>(std::move(next));
    collector_installed.store(true, std::memory_order_release);
  } else {
    collector.reset();
    collector_installed.store(false, std::memory_order_release);
  }
}

bool has_event_collector() { return collector_installed.load(std::memory_order_acquire); }

void emit_event(EventLevel level, std::string_view target, std::string message) {
  std::shared_ptr<const EventCollector> current;
  {
    std::lock_guard lock(collector_mutex);
    // The copied pointer keeps the collector alive through the call even if another thread
    // replaces it meanwhile, so a collector can still receive an event just after its removal.
    current = collector;
  }
  // Called outside the lock so a collector may log from inside without deadlocking.
  if (current) (*current)(Event{level, target, std::move(message)});
}

}  // namespace velarin::host
