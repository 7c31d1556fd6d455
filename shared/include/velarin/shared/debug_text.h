#pragma once
// Debug renderings of values in log lines, shared by every program: Name { field: value, ... }, quoted
// strings, Some(..)/None, floats always with a fraction or exponent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velarin::debug_text {

std::string quoted(std::string_view text);
std::string number(double v);
std::string optional_string(const std::optional<std::string>& v);

template <class T, class F>
std::string list(const std::vector<T>& items, F&& render) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += render(items[i]);
  }
  out += "]";
  return out;
}

template <class T, class F>
std::string optional(const std::optional<T>& v, F&& render) {
  return v ? "Some(" + render(*v) + ")" : std::string("None");
}

class Struct {
 public:
  explicit Struct(std::string_view name) : out_(name) {}
  Struct& field(std::string_view name, std::string_view value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_.append(name).append(": ").append(value);
    return *this;
  }
  std::string finish() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace velarin::debug_text
