/*
 * Parses JSON text strictly and turns its values into C++ types, reporting failures with the path
 * of the member concerned. parse_json_strict feeds parser events to StrictDomBuilder, which grows
 * the document in place and stops at the first event it refuses. The finished document is then
 * read through ObjectReader, which finds members by key, and the read_value overloads, which check
 * the JSON kind before they assign. A failed check leaves the output argument as it was.
 */
#include "velarin/shared/json_reader.h"

#include <limits>
#include <vector>

namespace velarin {
namespace {

using json = nlohmann::json;

// Builds the document like nlohmann's own DOM parser, but refuses a key that an object already
// holds (the stock parser silently keeps the last one) and nesting beyond kMaxJsonDepth.
class StrictDomBuilder {
 public:
  explicit StrictDomBuilder(json& root) : root_(root) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(json::number_integer_t v) { return add(v); }
  bool number_unsigned(json::number_unsigned_t v) { return add(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(v); }
  bool string(json::string_t& v) { return add(std::move(v)); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    auto& object = *stack_.back();
    // The test has to come before operator[], which inserts a null for a missing key and would
    // make each key look present. In {"a":1,"a":2} the second "a" is refused here, before its
    // value is seen.
    if (object.contains(k)) return fail("repeated key \"" + k + "\"");
    // Remembers the slot for the value that follows. The parser delivers that value next, so
    // nothing can be inserted into this object in between.
    pending_ = &object[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest says where and why.
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    return fail("malformed JSON: " + std::string(what));
  }

  const std::string& error() const { return error_; }

 private:
  // Puts a value where the document expects it: at the root when no container is open, at the end
  // of an open array, or in the slot left by key(). Given a value_t, it creates an empty container
  // of that kind. The returned pointer is what open() pushes.
  template <class V>
  json* place(V&& v) {
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    auto& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<json::array_t&>().emplace_back(std::forward<V>(v));
      // Growing the array may move its elements, but no pointer on the stack suffers: a parent
      // receives its next element only after the previous child was closed and popped.
      return &parent.get_ref<json::array_t&>().back();
    }
    *pending_ = json(std::forward<V>(v));
    return pending_;
  }

  template <class V>
  bool add(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  bool open(json::value_t kind) {
    // Checked before the container is created. The stack holds the containers still open, so
    // exactly kMaxJsonDepth of them may be nested and the next one is refused; scalars do not
    // count.
    if (stack_.size() >= kMaxJsonDepth) {
      return fail("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    stack_.push_back(place(kind));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool fail(std::string message) {
    // Keeps the first message, and the false result tells the parser to stop.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  json& root_;
  std::vector<json*> stack_;
  json* pending_ = nullptr;
  std::string error_;
};

std::string number_text(const json& value) {
  return value.dump();
}

// Shared by the three unsigned widths. The value is compared at 64 bits before narrowing, so 70000
// read as 16 bits gives "70000 is out of range" instead of wrapping to 4464.
template <class T>
Status read_unsigned(const json& value, T& out, std::string_view path, std::string_view what) {
  if (value.is_number_unsigned()) {
    auto v = value.get<json::number_unsigned_t>();
    if (v > std::numeric_limits<T>::max()) {
      return read_error(path, number_text(value) + " is out of range for " + std::string(what));
    }
    out = static_cast<T>(v);
    return {};
  }
  if (value.is_number_integer()) {  // signed storage only holds negative numbers here
    return read_error(path, number_text(value) + " is out of range for " + std::string(what));
  }
  // A number written with a fraction or exponent is refused even when it is whole, such as 3.0.
  // Integers too large for 64 bits also land here, because the parser stores them as floating
  // point.
  if (value.is_number_float()) {
    return read_error(path, "expected " + std::string(what) + ", got " + number_text(value));
  }
  return read_error(path, "expected " + std::string(what) + ", got " + std::string(json_kind(value)));
}

}  // namespace

Result<json> parse_json_strict(std::string_view text) {
  json root;
  StrictDomBuilder builder(root);
  bool ok = false;
  try {
    // Strict mode also refuses anything but whitespace after the first complete value. On failure
    // the partly built root is dropped and only the message is returned.
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& ex) {
    return make_error(std::string("malformed JSON: ") + ex.what());
  }
  if (!ok) {
    return make_error(builder.error().empty() ? std::string("malformed JSON") : builder.error());
  }
  return root;
}

std::string_view json_kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    // Both storage forms share one name, since the sign is no concern of a message about the wrong
    // kind.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::binary:
      return "binary";
    case json::value_t::discarded:
      return "discarded";
  }
  return "unknown";
}

Error read_error(std::string_view path, std::string_view problem) {
  if (path.empty()) return make_error(std::string(problem));
  return make_error(std::string(path) + ": " + std::string(problem));
}

std::string member_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return std::string(parent) + "." + std::string(key);
}

Status read_value(const json& value, bool& out, std::string_view path) {
  if (!value.is_boolean()) {
    return read_error(path, "expected a boolean, got " + std::string(json_kind(value)));
  }
  out = value.get<bool>();
  return {};
}

Status read_value(const json& value, std::uint16_t& out, std::string_view path) {
  return read_unsigned(value, out, path, "an unsigned 16-bit integer");
}
Status read_value(const json& value, std::uint32_t& out, std::string_view path) {
  return read_unsigned(value, out, path, "an unsigned 32-bit integer");
}
Status read_value(const json& value, std::uint64_t& out, std::string_view path) {
  return read_unsigned(value, out, path, "an unsigned 64-bit integer");
}

Status read_value(const json& value, double& out, std::string_view path) {
  // Integers pass as well, so 5 reads as 5.0; beyond 2^53 a double cannot hold every integer
  // exactly.
  if (!value.is_number()) {
    return read_error(path, "expected a number, got " + std::string(json_kind(value)));
  }
  out = value.get<double>();
  return {};
}

Status read_value(const json& value, std::string& out, std::string_view path) {
  if (!value.is_string()) {
    return read_error(path, "expected a string, got " + std::string(json_kind(value)));
  }
  out = value.get_ref<const std::string&>();
  return {};
}

Status read_value(const json& value, json& out, std::string_view) {
  out = value;
  return {};
}

Result<ObjectReader> ObjectReader::open(const json& value, std::string path) {
  if (!value.is_object()) {
    return read_error(path, "expected an object, got " + std::string(json_kind(value)));
  }
  return ObjectReader(value, std::move(path));
}

// A null pointer means the key is absent. A member whose value is JSON null still gives a valid
// pointer, so the two cases can be told apart.
const json* ObjectReader::find(std::string_view key) const {
  auto it = object_->find(key);
  if (it == object_->end()) return nullptr;
  return &*it;
}

}  // namespace velarin
