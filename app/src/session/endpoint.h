#pragma once
// The signaling endpoint: one wss URL, by default the one fixed at build time (CMake cache variable
// VELARIN_SIGNALING_ENDPOINT); the application may name another at start (shell/endpoint_setting.h).

#include <string>
#include <string_view>

#include "velarin/shared/result.h"

namespace velarin::app::session {

std::string_view builtin_signaling_endpoint();

struct Endpoint {
  std::string url;
  std::string host;    // as written for name resolution, TLS server name and host-name check
  std::string port;    // 443 unless the URL names one
  std::string target;  // path and query of the WebSocket request
};

// Fails with the URL parser's message, or for a scheme other than wss.
Result<Endpoint> parse_endpoint(std::string_view url);

}  // namespace velarin::app::session
