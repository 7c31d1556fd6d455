/*
 * Appends single values to a string as compact JSON. Integers are formatted directly, while text,
 * doubles and whole documents go through nlohmann's dump.
 */
#include "json_writer.h"

#include <fmt/format.h>

namespace velarin::wire {

using json = nlohmann::json;

void write_string(std::string& out, std::string_view text) {
  // The dump adds the quotes and escapes. Non-ASCII characters stay as UTF-8, and the replace
  // handler keeps malformed bytes from throwing.
  out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

void write_value(std::string& out, bool v) {
  out += v ? "true" : "false";
}
void write_value(std::string& out, std::uint16_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
void write_value(std::string& out, std::uint32_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
void write_value(std::string& out, std::uint64_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
// Non-finite values have no JSON form and come out as null.
void write_value(std::string& out, double v) {
  out += json(v).dump();
}
void write_value(std::string& out, const std::string& v) {
  write_string(out, v);
}
void write_value(std::string& out, const json& v) {
  out += v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velarin::wire
