/*
 * Reads typed values out of the JSON object the page sent with a command. read accepts or rejects
 * the object as a whole; each getter then looks up one key through find and returns either the
 * value or an error built by invalid. Getters change nothing, so they can be called in any order,
 * and the first failure is what a handler reports.
 */
#include "commands/page_arguments.h"

#include <fmt/format.h>

namespace velarin::app {

namespace {

// JSON numbers the page writes: an integer that fits 64 bits unsigned, or a whole float below 2^64.
std::optional<std::uint64_t> as_unsigned(const nlohmann::json& value) {
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // those above 2^63 - 1 would not survive the signed read below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The range is tested before the cast, since converting an out-of-range double to an integer
    // is undefined. Comparing back rejects fractions: 3.0 gives 3, but 3.5 is cut to 3 and no
    // longer matches. NaN fails the first comparison.
    if (d >= 0 && d < 18446744073709551616.0 && d == static_cast<double>(static_cast<std::uint64_t>(d)))
      return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

Result<PageArguments> PageArguments::read(std::string_view command, const nlohmann::json& args) {
  if (!args.is_null() && !args.is_object())
    return make_error(fmt::format("Invalid arguments for {}: expected an object", command));
  return PageArguments(command, args);
}

// Null arguments have no keys, so every lookup reports the key as missing. The pointer leads into
// args_ and is valid only as long as this object.
const nlohmann::json* PageArguments::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Error PageArguments::invalid(std::string_view key, std::string_view what) const {
  return make_error(fmt::format("Invalid argument {} for {}: {}", key, command_, what));
}

Result<std::uint64_t> PageArguments::unsigned_number(std::string_view key) const {
  const auto* value = find(key);
  if (!value) return invalid(key, "missing");
  auto number = as_unsigned(*value);
  if (!number) return invalid(key, "expected an unsigned 64-bit integer");
  return *number;
}

Result<std::string> PageArguments::text(std::string_view key) const {
  const auto* value = find(key);
  if (!value) return invalid(key, "missing");
  if (!value->is_string()) return invalid(key, "expected a string");
  return value->get<std::string>();
}

// Null and missing differ: {"clientId": null} gives an empty optional, while {} is an error.
Result<std::optional<std::string>> PageArguments::text_or_null(std::string_view key) const {
  const auto* value = find(key);
  if (!value) return invalid(key, "missing");
  if (value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return invalid(key, "expected a string or null");
  return std::optional<std::string>(value->get<std::string>());
}

Result<PermissionLevel> PageArguments::permission_level(std::string_view key) const {
  auto spelled = text(key);
  if (!spelled) return spelled.error();
  auto level = parse_permission_level(*spelled);
  // The parser's own message becomes the reason, wrapped with the key and the command name.
  if (!level) return invalid(key, level.message());
  return *level;
}

Result<StartHostingParams> PageArguments::start_hosting_params(std::string_view key) const {
  const auto* value = find(key);
  if (!value) return invalid(key, "missing");
  if (!value->is_object()) return invalid(key, "expected an object");
  auto ids = value->find("window_ids");
  if (ids == value->end()) return invalid(key, "missing window_ids");
  if (!ids->is_array()) return invalid(key, "window_ids must be a list of unsigned 64-bit integers");
  StartHostingParams params;
  params.window_ids.reserve(ids->size());
  for (const auto& id : *ids) {
    auto number = as_unsigned(id);
    // One bad id rejects the whole list: [5, 7.0] gives 5 and 7, but [5, -1] fails. An empty list
    // passes here and is turned down later by start_hosting.
    if (!number) return invalid(key, "window_ids must be a list of unsigned 64-bit integers");
    params.window_ids.push_back(*number);
  }
  // A password that is absent, null or "" leaves the field unset; any other non-string value is an
  // error.
  if (auto password = value->find("password"); password != value->end() && !password->is_null()) {
    if (!password->is_string()) return invalid(key, "password must be a string or null");
    if (!password->get_ref<const std::string&>().empty()) params.password = password->get<std::string>();
  }
  return params;
}

}  // namespace velarin::app
