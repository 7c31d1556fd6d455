#pragma once
// The signaling vocabulary: what participants send the server and what the server sends them.
// Both families are JSON objects tagged by `type`; writing puts `type` first, then the fields in
// declaration order, absent optionals as null, except keys added after a message's first version,
// which are left out when absent or empty. Reading is strict (see json_reader.h).

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velarin/shared/ice.h"
#include "velarin/shared/ids.h"
#include "velarin/shared/records.h"
#include "velarin/shared/result.h"

namespace velarin {

inline constexpr std::uint32_t kProtocolVersion = 1;

// Reason carried by an `error` message.
enum class ErrorCode {
  SessionNotFound,
  SessionFull,
  SessionExpired,
  Unauthorized,
  InvalidMessage,
  InvalidInput,
  InternalError,
  PasswordRequired,
  InvalidPassword,
  RateLimited,
  ServerShutdown,
  VersionMismatch,
};

std::string_view to_string(ErrorCode code);  // JSON spelling, also the display text
std::string_view debug(ErrorCode code);      // value name, e.g. SessionNotFound
Result<ErrorCode> parse_error_code(std::string_view text);

// Participant to server.
namespace client {

struct Register {
  ClientType client_type = ClientType::Host;
  std::optional<SessionId> session_id;
  std::optional<SessionConfig> config;
  std::uint32_t protocol_version = kProtocolVersion;
  bool operator==(const Register&) const = default;
};
struct WindowList {
  std::vector<WindowInfo> windows;
  bool operator==(const WindowList&) const = default;
};
struct JoinSession {
  SessionId session_id;
  std::optional<std::string> password;
  bool operator==(const JoinSession&) const = default;
};
struct LeaveSession {
  bool operator==(const LeaveSession&) const = default;
};
struct Relay {
  ClientId to;
  nlohmann::json payload;  // free value; objects are written with keys in byte order
  bool operator==(const Relay&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct KickClient {
  ClientId client_id;
  std::optional<std::string> reason;
  bool operator==(const KickClient&) const = default;
};
struct GetSessionStatus {
  bool operator==(const GetSessionStatus&) const = default;
};
// The first message of a new connection from a participant whose earlier one dropped: takes its place
// back, instead of register or join_session.
struct ResumeSession {
  std::string resume_token;
  bool operator==(const ResumeSession&) const = default;
};

}  // namespace client

using ClientMessage = std::variant<client::Register, client::WindowList, client::JoinSession,
                                   client::LeaveSession, client::Relay, client::Ping, client::KickClient,
                                   client::GetSessionStatus, client::ResumeSession>;

// Server to participant.
namespace server {

struct Registered {
  ClientId client_id;
  SessionId session_id;
  // A relay the server hands a host, with credentials for this session; the key is left out when empty.
  std::vector<IceServer> ice_servers;
  // For a host, from a server that holds a session over a dropped connection: the secret that takes it
  // back (usable once), and how long the server waits for that. Both left out when absent.
  std::optional<std::string> resume_token{};
  std::optional<std::uint32_t> resume_grace_secs{};
  bool operator==(const Registered&) const = default;
};
struct PeerJoined {
  ClientId peer_id;
  bool operator==(const PeerJoined&) const = default;
};
struct PeerLeft {
  ClientId peer_id;
  bool operator==(const PeerLeft&) const = default;
};
struct WindowList {
  std::vector<WindowInfo> windows;
  bool operator==(const WindowList&) const = default;
};
struct Relay {
  ClientId from;
  nlohmann::json payload;
  bool operator==(const Relay&) const = default;
};
struct Error {
  ErrorCode code = ErrorCode::InternalError;
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct Kicked {
  std::optional<std::string> reason;
  bool operator==(const Kicked&) const = default;
};
struct SessionStatus {
  SessionId session_id;
  std::uint64_t client_count = 0;
  std::uint32_t max_clients = 0;
  std::uint64_t expires_in_secs = 0;
  bool password_protected = false;
  // As in Registered, for a collaborator that has just joined; its own id rides along with its token.
  std::vector<IceServer> ice_servers;
  std::optional<ClientId> client_id{};
  std::optional<std::string> resume_token{};
  std::optional<std::uint32_t> resume_grace_secs{};
  bool operator==(const SessionStatus&) const = default;
};
// Answers a resume_session that took: the participant is back as it was, with a fresh token (the one
// it used is spent). What was held for it follows.
struct Resumed {
  ClientId client_id;
  SessionId session_id;
  std::string resume_token;
  std::uint32_t resume_grace_secs = 0;
  std::vector<IceServer> ice_servers;  // left out when empty
  bool operator==(const Resumed&) const = default;
};

}  // namespace server

using ServerMessage =
    std::variant<server::Registered, server::PeerJoined, server::PeerLeft, server::WindowList, server::Relay,
                 server::Error, server::Pong, server::Kicked, server::SessionStatus, server::Resumed>;

// Compact JSON text of one message (one text frame).
std::string to_json(const ClientMessage& message);
std::string to_json(const ServerMessage& message);

// Strict reading of one text frame; the error names the first problem found.
Result<ClientMessage> parse_client_message(std::string_view text);
Result<ServerMessage> parse_server_message(std::string_view text);

// Debug rendering for log lines: Variant { field: value, ... }; unit variants are the bare name.
// Payloads render as compact JSON; resume tokens and relay credentials are never shown.
std::string debug(const ClientMessage& message);
std::string debug(const ServerMessage& message);

// The `type` spelling of a message's variant ("relay", "peer_joined").
std::string_view type_name(const ClientMessage& message);
std::string_view type_name(const ServerMessage& message);

inline std::ostream& operator<<(std::ostream& os, ErrorCode c) {
  return os << to_string(c);
}
inline std::ostream& operator<<(std::ostream& os, const ClientMessage& m) {
  return os << debug(m);
}
inline std::ostream& operator<<(std::ostream& os, const ServerMessage& m) {
  return os << debug(m);
}

// The message variants live in velarin::client and velarin::server, which is where argument-dependent
// lookup searches for a ClientMessage or ServerMessage; bring the functions there so unqualified
// calls work from any namespace.
namespace client {
using velarin::debug;
using velarin::to_json;
using velarin::type_name;
using velarin::operator<<;
}  // namespace client
namespace server {
using velarin::debug;
using velarin::to_json;
using velarin::type_name;
using velarin::operator<<;
}  // namespace server

}  // namespace velarin

template <>
struct fmt::formatter<velarin::ErrorCode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(velarin::ErrorCode v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(velarin::to_string(v), ctx);
  }
};
