/*
 * Converts the client and server messages of the protocol between their variants, JSON text and
 * debug text. Each alternative has one overload of write_fields, read_fields and debug_of, and
 * std::visit or read_tagged selects it. The type tag comes from a table ordered like the variant,
 * so the variant's index links a message to its name. Incoming text passes the strict parser
 * before any field is read. Debug output is built separately from the wire form and replaces
 * resume tokens with a placeholder.
 */
#include "velarin/shared/messages.h"

#include <utility>

#include "codec.h"
#include "tagged.h"
#include "velarin/shared/debug_text.h"

namespace velarin {

// Needed before the reader of server::Error, whose code field uses this overload; the definition
// follows after the tables and readers.
Status read_value(const nlohmann::json& value, ErrorCode& out, std::string_view path);

namespace {

using json = nlohmann::json;
using wire::ObjectWriter;

// Wire spellings, used by read_enum for parsing and indexed by to_string with the enum's numeric
// value. Rows must keep the enumerator order: SessionExpired has to stay the third row as long as
// its value is 2.
constexpr std::pair<std::string_view, ErrorCode> kErrorCodes[] = {
    {"session_not_found", ErrorCode::SessionNotFound}, {"session_full", ErrorCode::SessionFull},
    {"session_expired", ErrorCode::SessionExpired},    {"unauthorized", ErrorCode::Unauthorized},
    {"invalid_message", ErrorCode::InvalidMessage},    {"invalid_input", ErrorCode::InvalidInput},
    {"internal_error", ErrorCode::InternalError},      {"password_required", ErrorCode::PasswordRequired},
    {"invalid_password", ErrorCode::InvalidPassword},  {"rate_limited", ErrorCode::RateLimited},
    {"server_shutdown", ErrorCode::ServerShutdown},    {"version_mismatch", ErrorCode::VersionMismatch},
};

// Runs parallel to kErrorCodes and is indexed the same way by debug. A new code needs an entry at
// the same position in both tables.
constexpr std::string_view kErrorCodeNames[] = {
    "SessionNotFound", "SessionFull",  "SessionExpired", "Unauthorized",
    "InvalidMessage",  "InvalidInput", "InternalError",  "PasswordRequired",
    "InvalidPassword", "RateLimited",  "ServerShutdown", "VersionMismatch",
};

// `type` spellings in variant order.
constexpr std::string_view kClientTypes[] = {
    "register", "window_list", "join_session",       "leave_session",  "relay",
    "ping",     "kick_client", "get_session_status", "resume_session",
};
constexpr std::string_view kServerTypes[] = {
    "registered", "peer_joined", "peer_left", "window_list",    "relay",
    "error",      "pong",        "kicked",    "session_status", "resumed",
};
// Catches a variant that gained or lost an alternative without its type name. Only the counts are
// compared, so two swapped names would still compile; the order has to be kept by hand.
static_assert(std::size(kClientTypes) == std::variant_size_v<ClientMessage>);
static_assert(std::size(kServerTypes) == std::variant_size_v<ServerMessage>);

// Prints the payload whole, on one line. Malformed UTF-8 is replaced, as dump would otherwise
// throw while a message is merely being printed.
std::string payload_debug(const json& payload) {
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

// --- writing ---

void write_fields(ObjectWriter& w, const client::Register& m) {
  // An empty session_id or config is written as null, not left out, because plain field() is used
  // and the writer for optionals spells out null.
  w.field("client_type", m.client_type)
      .field("session_id", m.session_id)
      .field("config", m.config)
      .field("protocol_version", m.protocol_version);
}
void write_fields(ObjectWriter& w, const client::WindowList& m) {
  w.field("windows", m.windows);
}
void write_fields(ObjectWriter& w, const client::JoinSession& m) {
  w.field("session_id", m.session_id).field("password", m.password);
}
// Nothing to add: the message is complete with its type, as in {"type":"leave_session"}. The
// overload must still exist for std::visit to compile.
void write_fields(ObjectWriter&, const client::LeaveSession&) {}
void write_fields(ObjectWriter& w, const client::Relay& m) {
  w.field("to", m.to).field("payload", m.payload);
}
void write_fields(ObjectWriter&, const client::Ping&) {}
void write_fields(ObjectWriter& w, const client::KickClient& m) {
  w.field("client_id", m.client_id).field("reason", m.reason);
}
void write_fields(ObjectWriter&, const client::GetSessionStatus&) {}
void write_fields(ObjectWriter& w, const client::ResumeSession& m) {
  w.field("resume_token", m.resume_token);
}

// The last three keys appear only when they hold something, unlike the optional members of
// client::Register, which go out as null. A plain registration carries just client_id and
// session_id after its type.
void write_fields(ObjectWriter& w, const server::Registered& m) {
  w.field("client_id", m.client_id)
      .field("session_id", m.session_id)
      .field_unless_empty("ice_servers", m.ice_servers)
      .field_if_present("resume_token", m.resume_token)
      .field_if_present("resume_grace_secs", m.resume_grace_secs);
}
void write_fields(ObjectWriter& w, const server::PeerJoined& m) {
  w.field("peer_id", m.peer_id);
}
void write_fields(ObjectWriter& w, const server::PeerLeft& m) {
  w.field("peer_id", m.peer_id);
}
void write_fields(ObjectWriter& w, const server::WindowList& m) {
  w.field("windows", m.windows);
}
void write_fields(ObjectWriter& w, const server::Relay& m) {
  w.field("from", m.from).field("payload", m.payload);
}
void write_fields(ObjectWriter& w, const server::Error& m) {
  // Written in its wire spelling, the one read_enum looks up when the message is parsed again.
  w.field("code", std::string(to_string(m.code))).field("message", m.message);
}
void write_fields(ObjectWriter&, const server::Pong&) {}
void write_fields(ObjectWriter& w, const server::Kicked& m) {
  w.field("reason", m.reason);
}
// The first five keys are always present. The rest follow only when set, so the same message
// serves for a bare status and for one that also carries the receiver's id and resume data.
void write_fields(ObjectWriter& w, const server::SessionStatus& m) {
  w.field("session_id", m.session_id)
      .field("client_count", m.client_count)
      .field("max_clients", m.max_clients)
      .field("expires_in_secs", m.expires_in_secs)
      .field("password_protected", m.password_protected)
      .field_unless_empty("ice_servers", m.ice_servers)
      .field_if_present("client_id", m.client_id)
      .field_if_present("resume_token", m.resume_token)
      .field_if_present("resume_grace_secs", m.resume_grace_secs);
}
// Token and grace period are plain members here and always written, whereas Registered and
// SessionStatus may lack them. Only the server list can be left out.
void write_fields(ObjectWriter& w, const server::Resumed& m) {
  w.field("client_id", m.client_id)
      .field("session_id", m.session_id)
      .field("resume_token", m.resume_token)
      .field("resume_grace_secs", m.resume_grace_secs)
      .field_unless_empty("ice_servers", m.ice_servers);
}

// Works for both variants: the table is taken by reference with its length N, and the message's
// index selects the type name. For client::Ping, index 5 gives "ping" and the result is
// {"type":"ping"}.
template <class Variant, std::size_t N>
std::string write_message(const Variant& message, const std::string_view (&types)[N]) {
  std::string out;
  {
    // Scoped so that the destructor appends the closing brace before out is returned. The type is
    // written first, ahead of the fields of the alternative.
    ObjectWriter w(out);
    w.field("type", std::string(types[message.index()]));
    std::visit([&](const auto& m) { write_fields(w, m); }, message);
  }
  return out;
}

// --- reading ---

Status read_fields(ObjectReader& r, client::Register& m) {
  return r.field("client_type", m.client_type)
      .field("session_id", m.session_id)
      .field("config", m.config)
      .field("protocol_version", m.protocol_version)
      .status();
}
Status read_fields(ObjectReader& r, client::WindowList& m) {
  return r.field("windows", m.windows).status();
}
Status read_fields(ObjectReader& r, client::JoinSession& m) {
  return r.field("session_id", m.session_id).field("password", m.password).status();
}
// Asks for no members, but keeps the same shape as the other overloads so that the generic lambda
// can call it for any alternative.
Status read_fields(ObjectReader& r, client::LeaveSession&) {
  return r.status();
}
Status read_fields(ObjectReader& r, client::Relay& m) {
  return r.field("to", m.to).field("payload", m.payload).status();
}
Status read_fields(ObjectReader& r, client::Ping&) {
  return r.status();
}
Status read_fields(ObjectReader& r, client::KickClient& m) {
  return r.field("client_id", m.client_id).field("reason", m.reason).status();
}
Status read_fields(ObjectReader& r, client::GetSessionStatus&) {
  return r.status();
}
Status read_fields(ObjectReader& r, client::ResumeSession& m) {
  return r.field("resume_token", m.resume_token).status();
}

// An optional list whose absence and null both mean none.
ObjectReader& optional_list(ObjectReader& r, std::string_view key, std::vector<IceServer>& out) {
  // Reading into an optional first is what lets the key be missing; a plain vector would make it
  // required.
  std::optional<std::vector<IceServer>> read;
  r.field(key, read);
  // Overwrites out in each case, with an empty list when nothing was read. A malformed list is not
  // reported from here, which is why callers go on to status().
  out = std::move(read).value_or(std::vector<IceServer>{});
  return r;
}

Status read_fields(ObjectReader& r, server::Registered& m) {
  // The chain is broken in two because optional_list is a free function. It returns the same
  // reader, so the remaining fields and the final status() continue from it.
  r.field("client_id", m.client_id).field("session_id", m.session_id);
  return optional_list(r, "ice_servers", m.ice_servers)
      .field("resume_token", m.resume_token)
      .field("resume_grace_secs", m.resume_grace_secs)
      .status();
}
Status read_fields(ObjectReader& r, server::PeerJoined& m) {
  return r.field("peer_id", m.peer_id).status();
}
Status read_fields(ObjectReader& r, server::PeerLeft& m) {
  return r.field("peer_id", m.peer_id).status();
}
Status read_fields(ObjectReader& r, server::WindowList& m) {
  return r.field("windows", m.windows).status();
}
Status read_fields(ObjectReader& r, server::Relay& m) {
  return r.field("from", m.from).field("payload", m.payload).status();
}
Status read_fields(ObjectReader& r, server::Error& m) {
  return r.field("code", m.code).field("message", m.message).status();
}
Status read_fields(ObjectReader& r, server::Pong&) {
  return r.status();
}
Status read_fields(ObjectReader& r, server::Kicked& m) {
  return r.field("reason", m.reason).status();
}
// Reads the members added by field_unless_empty and field_if_present on the writing side, so a
// status without them has to be accepted as well as a full one.
Status read_fields(ObjectReader& r, server::SessionStatus& m) {
  r.field("session_id", m.session_id)
      .field("client_count", m.client_count)
      .field("max_clients", m.max_clients)
      .field("expires_in_secs", m.expires_in_secs)
      .field("password_protected", m.password_protected);
  return optional_list(r, "ice_servers", m.ice_servers)
      .field("client_id", m.client_id)
      .field("resume_token", m.resume_token)
      .field("resume_grace_secs", m.resume_grace_secs)
      .status();
}
Status read_fields(ObjectReader& r, server::Resumed& m) {
  r.field("client_id", m.client_id)
      .field("session_id", m.session_id)
      .field("resume_token", m.resume_token)
      .field("resume_grace_secs", m.resume_grace_secs);
  // This is the only member of Resumed that may be missing; resume_token and resume_grace_secs are
  // read into plain members above.
  return optional_list(r, "ice_servers", m.ice_servers).status();
}

}  // namespace

// Indexes without a range check, so the code must be one of the listed enumerators. The view
// points into a constant table and stays valid for the life of the program.
std::string_view to_string(ErrorCode code) {
  return kErrorCodes[static_cast<int>(code)].first;
}
std::string_view debug(ErrorCode code) {
  return kErrorCodeNames[static_cast<int>(code)];
}

Result<ErrorCode> parse_error_code(std::string_view text) {
  ErrorCode out{};
  // Wraps the bare text in a JSON string so that read_enum and its table do the lookup, exactly as
  // for a code inside a message. The empty path means there is no member to name in the error.
  auto st = read_enum(json(text), out, {}, "error code", kErrorCodes);
  if (!st) return st.error();
  return out;
}

// Lets field("code", ...) in the reader of server::Error accept the enum directly.
Status read_value(const json& value, ErrorCode& out, std::string_view path) {
  return read_enum(value, out, path, "error code", kErrorCodes);
}

// The variant and the table must belong together: the server table here would compile, yet give
// client messages the wrong names.
std::string to_json(const ClientMessage& message) {
  return write_message(message, kClientTypes);
}
std::string to_json(const ServerMessage& message) {
  return write_message(message, kServerTypes);
}

// Text with a repeated key or excessive nesting fails in the first step, before the type is looked
// at. The parsed document stays alive in doc while read_tagged works on it.
Result<ClientMessage> parse_client_message(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return doc.error();
  return read_tagged<ClientMessage>(*doc, kClientTypes,
                                    [](ObjectReader& r, auto& m) { return read_fields(r, m); });
}

// Same path as for client messages but with the server table, so names that exist on both sides,
// such as relay and window_list, lead to the server's own types.
Result<ServerMessage> parse_server_message(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return doc.error();
  return read_tagged<ServerMessage>(*doc, kServerTypes,
                                    [](ObjectReader& r, auto& m) { return read_fields(r, m); });
}

// Gives the same name that to_json writes as the type, without building the message text.
std::string_view type_name(const ClientMessage& message) {
  return kClientTypes[message.index()];
}
std::string_view type_name(const ServerMessage& message) {
  return kServerTypes[message.index()];
}

namespace {

using debug_text::Struct;

// Shared by the client and server WindowList, which both carry the same element type.
std::string debug_windows(const std::vector<WindowInfo>& windows) {
  return debug_text::list(windows, [](const WindowInfo& w) { return debug(w); });
}

// Optional members go through debug_text::optional with a lambda that prints the value, as the id
// and the config each have their own way of being printed.
std::string debug_of(const client::Register& m) {
  return Struct("Register")
      .field("client_type", debug(m.client_type))
      .field("session_id", debug_text::optional(m.session_id, [](const SessionId& s) { return s.debug(); }))
      .field("config", debug_text::optional(m.config, [](const SessionConfig& c) { return debug(c); }))
      .field("protocol_version", std::to_string(m.protocol_version))
      .finish();
}
std::string debug_of(const client::WindowList& m) {
  return Struct("WindowList").field("windows", debug_windows(m.windows)).finish();
}
std::string debug_of(const client::JoinSession& m) {
  return Struct("JoinSession")
      .field("session_id", m.session_id.debug())
      .field("password", debug_text::optional_string(m.password))
      .finish();
}
std::string debug_of(const client::LeaveSession&) {
  return "LeaveSession";
}
std::string debug_of(const client::Relay& m) {
  return Struct("Relay").field("to", m.to.debug()).field("payload", payload_debug(m.payload)).finish();
}
std::string debug_of(const client::Ping&) {
  return "Ping";
}
std::string debug_of(const client::KickClient& m) {
  return Struct("KickClient")
      .field("client_id", m.client_id.debug())
      .field("reason", debug_text::optional_string(m.reason))
      .finish();
}
std::string debug_of(const client::GetSessionStatus&) {
  return "GetSessionStatus";
}

// A resume token opens a participant's place to whoever holds it: log lines only say there is one.
constexpr std::string_view kHiddenToken = "<hidden>";

// The parameter is left unnamed because the token is not looked at; the output is the same for
// each ResumeSession.
std::string debug_of(const client::ResumeSession&) {
  return Struct("ResumeSession").field("resume_token", kHiddenToken).finish();
}

// Relay credentials stay out of log lines: only the URLs are shown.
void debug_ice_servers(Struct& s, const std::vector<IceServer>& servers) {
  // An empty list leaves no trace in the line, matching the wire form, which omits the key.
  // Otherwise each server becomes a nested list of its quoted URLs, so two servers with one URL
  // each give two inner lists.
  if (servers.empty()) return;
  s.field("ice_servers", debug_text::list(servers, [](const IceServer& server) {
            return debug_text::list(server.urls,
                                    [](const std::string& url) { return debug_text::quoted(url); });
          }));
}

// Shared by the messages in which resume data is optional. The token only decides whether the
// placeholder is shown, while the grace period is printed as a number; each is tested separately.
void debug_resume(Struct& s, const std::optional<std::string>& token, std::optional<std::uint32_t> grace) {
  if (token) s.field("resume_token", kHiddenToken);
  if (grace) s.field("resume_grace_secs", std::to_string(*grace));
}

// Uses a named Struct instead of one chain, because the helpers add their fields conditionally and
// take it by reference. finish() comes last, once they have run.
std::string debug_of(const server::Registered& m) {
  Struct s("Registered");
  s.field("client_id", m.client_id.debug()).field("session_id", m.session_id.debug());
  debug_ice_servers(s, m.ice_servers);
  debug_resume(s, m.resume_token, m.resume_grace_secs);
  return s.finish();
}
std::string debug_of(const server::PeerJoined& m) {
  return Struct("PeerJoined").field("peer_id", m.peer_id.debug()).finish();
}
std::string debug_of(const server::PeerLeft& m) {
  return Struct("PeerLeft").field("peer_id", m.peer_id.debug()).finish();
}
std::string debug_of(const server::WindowList& m) {
  return Struct("WindowList").field("windows", debug_windows(m.windows)).finish();
}
std::string debug_of(const server::Relay& m) {
  return Struct("Relay").field("from", m.from.debug()).field("payload", payload_debug(m.payload)).finish();
}
std::string debug_of(const server::Error& m) {
  return Struct("Error")
      .field("code", debug(m.code))
      .field("message", debug_text::quoted(m.message))
      .finish();
}
std::string debug_of(const server::Pong&) {
  return "Pong";
}
std::string debug_of(const server::Kicked& m) {
  return Struct("Kicked").field("reason", debug_text::optional_string(m.reason)).finish();
}
std::string debug_of(const server::SessionStatus& m) {
  Struct s("SessionStatus");
  s.field("session_id", m.session_id.debug())
      .field("client_count", std::to_string(m.client_count))
      .field("max_clients", std::to_string(m.max_clients))
      .field("expires_in_secs", std::to_string(m.expires_in_secs))
      .field("password_protected", m.password_protected ? "true" : "false");
  debug_ice_servers(s, m.ice_servers);
  // Shown only when set, so its absence in a log line means the status carried no client id.
  if (m.client_id) s.field("client_id", m.client_id->debug());
  debug_resume(s, m.resume_token, m.resume_grace_secs);
  return s.finish();
}
// Does not go through debug_resume, since token and grace period are always present here. A token
// field added to another message needs the same placeholder, as nothing hides it automatically.
std::string debug_of(const server::Resumed& m) {
  Struct s("Resumed");
  s.field("client_id", m.client_id.debug())
      .field("session_id", m.session_id.debug())
      .field("resume_token", kHiddenToken)
      .field("resume_grace_secs", std::to_string(m.resume_grace_secs));
  debug_ice_servers(s, m.ice_servers);
  return s.finish();
}

}  // namespace

// A new alternative without a debug_of overload fails to compile here, just as a missing
// write_fields does in write_message.
std::string debug(const ClientMessage& message) {
  return std::visit([](const auto& m) { return debug_of(m); }, message);
}
std::string debug(const ServerMessage& message) {
  return std::visit([](const auto& m) { return debug_of(m); }, message);
}

}  // namespace velarin
