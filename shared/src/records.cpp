/*
 * Converts ids, enums and records to and from JSON, and gives enums and records a debug text. One
 * table per enum serves both directions: to_string indexes it and the readers search it. The
 * record parsers parse their text strictly, then pass the JSON value to a read_value overload,
 * which reads the fields through an ObjectReader. Writers append to a string owned by the caller,
 * so nested values can be added to the same text.
 */
#include "velarin/shared/records.h"

#include <utility>

#include "codec.h"
#include "velarin/shared/debug_text.h"

namespace velarin {
namespace {

// Entries must follow the numeric order of the enumerators from 0, because to_string uses the
// value as an index. The spellings are also what write_value puts in the JSON.
constexpr std::pair<std::string_view, ClientType> kClientTypes[] = {
    {"host", ClientType::Host},
    {"remote", ClientType::Remote},
};

// The order rule of kClientTypes holds here too: a level inserted in the enum needs its row at the
// same position, or to_string gives a neighbour's spelling.
constexpr std::pair<std::string_view, PermissionLevel> kPermissionLevels[] = {
    {"hidden", PermissionLevel::Hidden},
    {"observe", PermissionLevel::Observe},
    {"mix_control", PermissionLevel::MixControl},
    {"interact", PermissionLevel::Interact},
};

// Wraps the text in a JSON string so that read_enum serves direct parsing as well as JSON fields.
// The path is empty because the text belongs to no field; `what` names the kind of value for the
// error.
template <class E, std::size_t N>
Result<E> parse_spelling(std::string_view text, std::string_view what,
                         const std::pair<std::string_view, E> (&table)[N]) {
  E out{};
  auto st = read_enum(nlohmann::json(text), out, {}, what, table);
  if (!st) return st.error();
  return out;
}

// Needs a default constructor and a read_value overload for R. The record is filled in place, but
// a failure returns the error instead, so a half-read record does not reach the caller.
template <class R>
Result<R> parse_record(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return doc.error();
  R out{};
  if (auto st = read_value(*doc, out, {}); !st) return st.error();
  return out;
}

}  // namespace

// The value must be one of the table's enumerators, since it is used as an index unchecked. The
// returned view points to a string literal and stays valid for the whole run.
std::string_view to_string(ClientType type) {
  return kClientTypes[static_cast<int>(type)].first;
}
std::string_view to_string(PermissionLevel level) {
  return kPermissionLevels[static_cast<int>(level)].first;
}

// Debug texts use the C++ enumerator names, "Host" rather than the "host" used in JSON.
std::string_view debug(ClientType type) {
  return type == ClientType::Host ? "Host" : "Remote";
}
std::string_view debug(PermissionLevel level) {
  switch (level) {
    case PermissionLevel::Hidden:
      return "Hidden";
    case PermissionLevel::Observe:
      return "Observe";
    case PermissionLevel::MixControl:
      return "MixControl";
    case PermissionLevel::Interact:
      return "Interact";
  }
  // Reached only for a number outside the enumerators above. Leaving out a default case lets
  // compilers warn when a new enumerator is not handled.
  return "Hidden";
}

Result<ClientType> parse_client_type(std::string_view text) {
  return parse_spelling(text, "client type", kClientTypes);
}
Result<PermissionLevel> parse_permission_level(std::string_view text) {
  return parse_spelling(text, "permission level", kPermissionLevels);
}

// Title and app name go through quoted() so that quotes or line breaks inside them cannot split
// the debug line.
std::string debug(const WindowInfo& w) {
  return debug_text::Struct("WindowInfo")
      .field("window_id", std::to_string(w.window_id))
      .field("pid", std::to_string(w.pid))
      .field("title", debug_text::quoted(w.title))
      .field("app_name", debug_text::quoted(w.app_name))
      .field("permission", debug(w.permission))
      .field("width", std::to_string(w.width))
      .field("height", std::to_string(w.height))
      .finish();
}

// optional_string shows an absent value as None and a present one as Some("..."), which keeps a
// missing name apart from an empty one.
std::string debug(const SessionConfig& c) {
  return debug_text::Struct("SessionConfig")
      .field("name", debug_text::optional_string(c.name))
      .field("password_hash", debug_text::optional_string(c.password_hash))
      .field("max_clients", std::to_string(c.max_clients))
      .field("timeout_secs", std::to_string(c.timeout_secs))
      .finish();
}

std::string to_json(const WindowInfo& window) {
  std::string out;
  write_value(out, window);
  return out;
}

std::string to_json(const SessionConfig& config) {
  std::string out;
  write_value(out, config);
  return out;
}

Result<WindowInfo> parse_window_info(std::string_view text) {
  return parse_record<WindowInfo>(text);
}
Result<SessionConfig> parse_session_config(std::string_view text) {
  return parse_record<SessionConfig>(text);
}

// --- codec ---

Status read_value(const nlohmann::json& value, ClientId& out, std::string_view path) {
  // Reading the string first gives a wrong JSON kind its own error; a bad UUID text is then
  // reported with the path. `out` is assigned only after both steps succeed, so a failure leaves
  // it unchanged.
  std::string text;
  if (auto st = read_value(value, text, path); !st) return st;
  auto id = ClientId::parse(text);
  if (!id) return read_error(path, id.message());
  out = *id;
  return {};
}

Status read_value(const nlohmann::json& value, SessionId& out, std::string_view path) {
  std::string text;
  if (auto st = read_value(value, text, path); !st) return st;
  auto id = SessionId::parse(text);
  if (!id) return read_error(path, id.message());
  out = *id;
  return {};
}

// Shares kClientTypes with the writer, so a spelling changed there changes for both.
Status read_value(const nlohmann::json& value, ClientType& out, std::string_view path) {
  return read_enum(value, out, path, "client type", kClientTypes);
}

Status read_value(const nlohmann::json& value, PermissionLevel& out, std::string_view path) {
  return read_enum(value, out, path, "permission level", kPermissionLevels);
}

// open() must succeed before any field is read, and status() hands back the outcome of the chain.
// The keys must match those in write_value, or a written record no longer reads back.
Status read_value(const nlohmann::json& value, WindowInfo& out, std::string_view path) {
  auto r = ObjectReader::open(value, std::string(path));
  if (!r) return r.error();
  return r->field("window_id", out.window_id)
      .field("pid", out.pid)
      .field("title", out.title)
      .field("app_name", out.app_name)
      .field("permission", out.permission)
      .field("width", out.width)
      .field("height", out.height)
      .status();
}

// A new field needs a line here, in write_value and in debug().
Status read_value(const nlohmann::json& value, SessionConfig& out, std::string_view path) {
  auto r = ObjectReader::open(value, std::string(path));
  if (!r) return r.error();
  return r->field("name", out.name)
      .field("password_hash", out.password_hash)
      .field("max_clients", out.max_clients)
      .field("timeout_secs", out.timeout_secs)
      .status();
}

// Ids travel as JSON strings in their to_string form, which the matching read_value parses again.
void write_value(std::string& out, const ClientId& v) {
  wire::write_string(out, v.to_string());
}
void write_value(std::string& out, const SessionId& v) {
  wire::write_string(out, v.to_string());
}
void write_value(std::string& out, ClientType v) {
  wire::write_string(out, to_string(v));
}
void write_value(std::string& out, PermissionLevel v) {
  wire::write_string(out, to_string(v));
}

void write_value(std::string& out, const WindowInfo& v) {
  wire::ObjectWriter(out)
      .field("window_id", v.window_id)
      .field("pid", v.pid)
      .field("title", v.title)
      .field("app_name", v.app_name)
      .field("permission", v.permission)
      .field("width", v.width)
      .field("height", v.height);
}

void write_value(std::string& out, const SessionConfig& v) {
  wire::ObjectWriter(out)
      .field("name", v.name)
      .field("password_hash", v.password_hash)
      .field("max_clients", v.max_clients)
      .field("timeout_secs", v.timeout_secs);
}

}  // namespace velarin
