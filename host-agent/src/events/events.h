#pragma once
// The host-agent library's structured-event facility. Nothing is collected unless a collector is
// installed (the application installs none); tests install one to assert exact lines.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace velarin::host {

enum class EventLevel { error, warn, info, debug, trace };

std::string_view level_name(EventLevel level);

struct Event {
  EventLevel level;
  std::string_view target;
  std::string message;
};

using EventCollector = std::function<void(const Event&)>;

// Replaces the collector; an empty function removes it. Safe from any thread.
void set_event_collector(EventCollector collector);
bool has_event_collector();
void emit_event(EventLevel level, std::string_view target, std::string message);

// Formats only when somebody listens: the per-frame path must not pay for silent events.
template <class... Args>
void event(EventLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (has_event_collector()) emit_event(level, target, fmt::format(format, std::forward<Args>(args)...));
}

// A module's reporter: `const EventSource log{"velarin_host::capture"}; log.info("...", x);`
class EventSource {
 public:
  constexpr explicit EventSource(std::string_view target) : target_(target) {}
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) const {
    event(EventLevel::error, target_, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... a) const {
    event(EventLevel::warn, target_, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) const {
    event(EventLevel::info, target_, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) const {
    event(EventLevel::debug, target_, f, std::forward<Args>(a)...);
  }
  std::string_view target() const { return target_; }

 private:
  std::string_view target_;
};

}  // namespace velarin::host
