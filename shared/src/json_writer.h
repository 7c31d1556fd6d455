#pragma once
// Compact JSON writing with keys in the order the caller gives them. Infallible: text that is not
// valid UTF-8 is written with replacement characters rather than failing the whole message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velarin::wire {

void write_string(std::string& out, std::string_view text);
void write_value(std::string& out, bool v);
void write_value(std::string& out, std::uint16_t v);
void write_value(std::string& out, std::uint32_t v);
void write_value(std::string& out, std::uint64_t v);
void write_value(std::string& out, double v);
void write_value(std::string& out, const std::string& v);
void write_value(std::string& out, const nlohmann::json& v);

template <class T>
void write_value(std::string& out, const std::optional<T>& v) {
  if (v) {
    write_value(out, *v);
  } else {
    out += "null";
  }
}

template <class T>
void write_value(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    write_value(out, v[i]);
  }
  out += ']';
}

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  template <class T>
  ObjectWriter& field(std::string_view key, const T& value) {
    if (!first_) out_ += ',';
    first_ = false;
    write_string(out_, key);
    out_ += ':';
    write_value(out_, value);
    return *this;
  }

  // For keys added to a message after its first version: a peer that gets nothing new sees no new key.
  template <class T>
  ObjectWriter& field_unless_empty(std::string_view key, const std::vector<T>& value) {
    return value.empty() ? *this : field(key, value);
  }
  template <class T>
  ObjectWriter& field_if_present(std::string_view key, const std::optional<T>& value) {
    return value ? field(key, *value) : *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace velarin::wire
