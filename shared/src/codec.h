#pragma once
// JSON reading and writing of the identifiers and records, for the message and event codecs.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_writer.h"
#include "velarin/shared/ice.h"
#include "velarin/shared/ids.h"
#include "velarin/shared/json_reader.h"
#include "velarin/shared/records.h"

namespace velarin {

Status read_value(const nlohmann::json& value, ClientId& out, std::string_view path);
Status read_value(const nlohmann::json& value, SessionId& out, std::string_view path);
Status read_value(const nlohmann::json& value, ClientType& out, std::string_view path);
Status read_value(const nlohmann::json& value, PermissionLevel& out, std::string_view path);
Status read_value(const nlohmann::json& value, WindowInfo& out, std::string_view path);
Status read_value(const nlohmann::json& value, SessionConfig& out, std::string_view path);
Status read_value(const nlohmann::json& value, IceServer& out, std::string_view path);

// Reads an enumeration from its exact spelling; the error lists the known spellings.
template <class E, std::size_t N>
Status read_enum(const nlohmann::json& value, E& out, std::string_view path, std::string_view what,
                 const std::pair<std::string_view, E> (&table)[N]) {
  if (!value.is_string()) {
    return read_error(path,
                      "expected " + std::string(what) + " string, got " + std::string(json_kind(value)));
  }
  const auto& text = value.get_ref<const std::string&>();
  std::string known;
  for (const auto& [name, v] : table) {
    if (name == text) {
      out = v;
      return {};
    }
    if (!known.empty()) known += ", ";
    known += name;
  }
  return read_error(path, "unknown " + std::string(what) + " \"" + text + "\", expected one of: " + known);
}

// Writers live beside the types (not in velarin::wire) so the writer templates find them by
// argument-dependent lookup.
void write_value(std::string& out, const ClientId& v);
void write_value(std::string& out, const SessionId& v);
void write_value(std::string& out, ClientType v);
void write_value(std::string& out, PermissionLevel v);
void write_value(std::string& out, const WindowInfo& v);
void write_value(std::string& out, const SessionConfig& v);
void write_value(std::string& out, const IceServer& v);

}  // namespace velarin
