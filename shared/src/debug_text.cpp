/*
 * Renders strings, doubles and optional strings as debug text, escaping quotes, backslashes and
 * ASCII control characters so that a value stays on one line and its end is clear.
 */
#include "velarin/shared/debug_text.h"

#include <cmath>

#include <fmt/format.h>

namespace velarin::debug_text {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  // Must return before the decimal-point step below, which would turn "inf" into "inf.0".
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);  // shortest text that reads back to the same value
  auto e = s.find('e');
  if (e == std::string::npos) {
    // Marks whole values as floating point: 3 becomes 3.0.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // 1e+21 -> 1e21, 1e-07 -> 1e-7
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::string optional_string(const std::optional<std::string>& v) {
  // The quotes keep the text "None" distinct from an absent value.
  return v ? "Some(" + quoted(*v) + ")" : std::string("None");
}

}  // namespace velarin::debug_text
