#pragma once
// Debug renderings used in log lines.

#include <optional>
#include <string>
#include <string_view>

namespace velarin::app::host {

// "text" with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);
// Some("text") or None.
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace velarin::app::host
