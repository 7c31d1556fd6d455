#pragma once
// The strict JSON reader under every message, record and event of the protocol.
//
// - parse_json_strict: one JSON value, nothing but whitespace after it, no key repeated in any object
//   at any depth, nesting at most kMaxJsonDepth deep (deeper input is refused rather than risking the
//   stack of whoever later copies or prints the value).
// - ObjectReader: reads an object's fields by name, so keys may come in any order and unknown keys
//   are skipped; a missing required key fails; optional keys may be missing or null.
// - read_value overloads: exact JSON types, integers range-checked and told apart from fractions.
// Errors name the first problem and where it is, e.g. `windows[1]: missing field "height"`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velarin/shared/result.h"

namespace velarin {

inline constexpr std::size_t kMaxJsonDepth = 64;

Result<nlohmann::json> parse_json_strict(std::string_view text);

// "null", "boolean", "integer", "number", "string", "array" or "object", for error texts.
std::string_view json_kind(const nlohmann::json& value);

// "<path>: <problem>", or the problem alone at the top level.
Error read_error(std::string_view path, std::string_view problem);
// "<parent>.<key>" (or "<key>" at the top level).
std::string member_path(std::string_view parent, std::string_view key);

Status read_value(const nlohmann::json& value, bool& out, std::string_view path);
Status read_value(const nlohmann::json& value, std::uint16_t& out, std::string_view path);
Status read_value(const nlohmann::json& value, std::uint32_t& out, std::string_view path);
Status read_value(const nlohmann::json& value, std::uint64_t& out, std::string_view path);
Status read_value(const nlohmann::json& value, double& out, std::string_view path);  // any finite number
Status read_value(const nlohmann::json& value, std::string& out, std::string_view path);
Status read_value(const nlohmann::json& value, nlohmann::json& out, std::string_view path);  // any value

template <class T>
Status read_value(const nlohmann::json& value, std::optional<T>& out, std::string_view path) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto st = read_value(value, inner, path); !st) return st;
  out = std::move(inner);
  return {};
}

template <class T>
Status read_value(const nlohmann::json& value, std::vector<T>& out, std::string_view path) {
  if (!value.is_array()) {
    return read_error(path, std::string("expected an array, got ") + std::string(json_kind(value)));
  }
  out.clear();
  out.reserve(value.size());
  std::size_t index = 0;
  for (const auto& element : value) {
    T item{};
    if (auto st = read_value(element, item, std::string(path) + "[" + std::to_string(index) + "]"); !st) {
      return st;
    }
    out.push_back(std::move(item));
    ++index;
  }
  return {};
}

// Reads the fields of one object by name. The first failure sticks; later calls do nothing.
class ObjectReader {
 public:
  // `value` must outlive the reader. Fails unless it is an object.
  static Result<ObjectReader> open(const nlohmann::json& value, std::string path = {});

  template <class T>
  ObjectReader& field(std::string_view key, T& out) {
    if (!status_) return *this;
    const auto* v = find(key);
    if (v == nullptr) {
      status_ = read_error(path_, "missing field \"" + std::string(key) + "\"");
      return *this;
    }
    status_ = read_value(*v, out, member_path(path_, key));
    return *this;
  }

  template <class T>
  ObjectReader& field(std::string_view key, std::optional<T>& out) {
    if (!status_) return *this;
    const auto* v = find(key);
    if (v == nullptr) {
      out.reset();
      return *this;
    }
    status_ = read_value(*v, out, member_path(path_, key));
    return *this;
  }

  const Status& status() const { return status_; }
  const std::string& path() const { return path_; }
  const nlohmann::json* find(std::string_view key) const;

 private:
  ObjectReader(const nlohmann::json& object, std::string path) : object_(&object), path_(std::move(path)) {}

  const nlohmann::json* object_;
  std::string path_;
  Status status_;
};

}  // namespace velarin
