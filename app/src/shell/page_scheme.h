#pragma once
// Serves the one embedded page under the application's own URI scheme and nothing else.

#include <webkit2/webkit2.h>

#include <string_view>

namespace velarin::app::shell {

inline constexpr const char* kPageScheme = "velarin";
inline constexpr const char* kPageUri = "velarin://ui/index.html";
inline constexpr const char* kPageResource = "/app/velarin/host/index.html";

// What the page may load: itself and inline content; no network, no other files.
inline constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; font-src "
    "data:; "
    "connect-src 'none'; media-src 'none'; frame-src 'none'; form-action 'none'; base-uri 'none'";

// Registers the scheme on `context` and marks it secure (so the page may use the clipboard).
void register_page_scheme(WebKitWebContext* context);

// Whether `uri` is the page itself (the only address the view may show).
bool is_page_uri(std::string_view uri);

}  // namespace velarin::app::shell
