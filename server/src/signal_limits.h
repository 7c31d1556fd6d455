#pragma once
// Every limit the server enforces; --help states each (see options.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velarin::signal {

// Fixed: a handshake or a page request that takes longer is dropped, and so are oversized headers.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::size_t kMaxRequestHeaderBytes = 16 * 1024;
// Messages kept for one participant while it is away. Beyond it a collaborator loses the oldest, and a
// relay to the host is refused to its sender.
inline constexpr std::size_t kMaxHeldMessages = 256;

struct SignalLimits {
  std::size_t max_message_bytes = 64 * 1024;
  // Collaborators per session: the host's SessionConfig value, capped, or the default without one.
  std::uint32_t default_max_clients = 8;
  std::uint32_t max_clients_limit = 64;
  // Session lifetime from registration: the host's timeout_secs, capped, or the default without one.
  std::chrono::seconds default_session_timeout{12 * 3600};
  std::chrono::seconds max_session_timeout{24 * 3600};
  // A connection that sends nothing, not even a pong to the server's keep-alive ping, is closed.
  std::chrono::seconds idle_timeout{120};
  // Failed joins (unknown session, wrong password) per source address within the window.
  std::uint32_t max_failed_joins = 5;
  std::chrono::seconds failed_join_window{60};
  // Frames waiting for a slow reader; beyond either bound the reader is disconnected.
  std::size_t max_queued_messages = 256;
  std::size_t max_queued_bytes = 4 * 1024 * 1024;
  // About 90 KiB each while idle (TLS state and buffers): 4096 fit in well under 400 MiB, room for
  // 1,000 sessions of a host and two collaborators.
  std::size_t max_connections = 4096;
  // Password checks running or waiting at once; joins beyond them are answered rate_limited.
  std::size_t max_password_checks = 16;
  // How long a host or collaborator whose connection dropped keeps its place; 0: a drop ends it at once.
  std::chrono::seconds resume_grace{60};
};

}  // namespace velarin::signal
