#pragma once
// Plain records that travel inside signaling messages.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "velarin/shared/result.h"

namespace velarin {

// Which kind of participant registers.
enum class ClientType { Host, Remote };

// What collaborators may do with a shared window, from least to most access.
enum class PermissionLevel { Hidden, Observe, MixControl, Interact };

// JSON spelling ("host", "mix_control") — also the display text.
std::string_view to_string(ClientType type);
std::string_view to_string(PermissionLevel level);
// Value name ("Host", "MixControl").
std::string_view debug(ClientType type);
std::string_view debug(PermissionLevel level);
// Exact JSON spellings only.
Result<ClientType> parse_client_type(std::string_view text);
Result<PermissionLevel> parse_permission_level(std::string_view text);

// One shareable on-screen window.
struct WindowInfo {
  std::uint64_t window_id = 0;
  std::uint32_t pid = 0;
  std::string title;
  std::string app_name;
  PermissionLevel permission = PermissionLevel::Observe;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const WindowInfo&) const = default;
};

// Optional settings a host sends with `register`.
struct SessionConfig {
  std::optional<std::string> name;
  std::optional<std::string> password_hash;
  std::uint32_t max_clients = 0;
  std::uint64_t timeout_secs = 0;

  bool operator==(const SessionConfig&) const = default;
};

// WindowInfo { window_id: 1, pid: 2, title: "..", app_name: "..", permission: Observe, width: 3, height: 4 }
std::string debug(const WindowInfo& window);
// SessionConfig { name: None, password_hash: Some(".."), max_clients: 8, timeout_secs: 3600 }
std::string debug(const SessionConfig& config);

// Compact JSON text of one record, keys in declaration order.
std::string to_json(const WindowInfo& window);
std::string to_json(const SessionConfig& config);
// Strict reading of one record from JSON text.
Result<WindowInfo> parse_window_info(std::string_view text);
Result<SessionConfig> parse_session_config(std::string_view text);

inline std::ostream& operator<<(std::ostream& os, ClientType v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, PermissionLevel v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, const WindowInfo& w) {
  return os << debug(w);
}
inline std::ostream& operator<<(std::ostream& os, const SessionConfig& c) {
  return os << debug(c);
}

}  // namespace velarin

template <>
struct fmt::formatter<velarin::ClientType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(velarin::ClientType v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(velarin::to_string(v), ctx);
  }
};
template <>
struct fmt::formatter<velarin::PermissionLevel> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(velarin::PermissionLevel v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(velarin::to_string(v), ctx);
  }
};
