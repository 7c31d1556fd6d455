#pragma once
// Checks what the page sends before a command runs: keys in camelCase (snake_case inside `params`),
// unsigned 64-bit numbers that really are unsigned and integral, strings that really are strings.
// Every rejection names the command and the argument.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velarin/shared/records.h"
#include "velarin/shared/result.h"

namespace velarin::app {

struct StartHostingParams {
  std::vector<std::uint64_t> window_ids;
  std::optional<std::string> password;  // empty text counts as none
};

// The page's argument object for one command (absent arguments arrive as null or {}).
class PageArguments {
 public:
  // Fails unless `args` is an object or null.
  static Result<PageArguments> read(std::string_view command, const nlohmann::json& args);

  Result<std::uint64_t> unsigned_number(std::string_view key) const;
  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> text_or_null(std::string_view key) const;
  // One of the four level spellings ("observe", "mix_control", "interact", "hidden"), exactly.
  Result<PermissionLevel> permission_level(std::string_view key) const;
  Result<StartHostingParams> start_hosting_params(std::string_view key) const;

 private:
  PageArguments(std::string_view command, nlohmann::json args) : command_(command), args_(std::move(args)) {}
  const nlohmann::json* find(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view what) const;

  std::string command_;
  nlohmann::json args_;  // an object, or null when the page sent none
};

}  // namespace velarin::app
