/*
 * Supplies the build's signaling endpoint and splits a URL into the parts needed to connect,
 * refusing one that does not parse, is not wss or has no host.
 */
#include "session/endpoint.h"

#include <boost/url/parse.hpp>

#ifndef VELARIN_SIGNALING_ENDPOINT
#error "VELARIN_SIGNALING_ENDPOINT must be defined by the build"
#endif

namespace velarin::app::session {

std::string_view builtin_signaling_endpoint() {
  return VELARIN_SIGNALING_ENDPOINT;
}

Result<Endpoint> parse_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return make_error(parsed.error().message());
  const auto& u = *parsed;
  // Plain ws would send the session password hash and every relay in the clear.
  if (u.scheme_id() != boost::urls::scheme::wss)
    return make_error("Unsupported URL scheme: " + std::string(u.scheme()));
  Endpoint e;
  e.url = std::string(url);
  e.host = u.host_address();
  if (e.host.empty()) return make_error("URL has no host: " + e.url);
  e.port = u.has_port() ? std::string(u.port()) : "443";
  e.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  // The query is put back behind the path in its encoded form: path /ws with query v=1 gives
  // /ws?v=1, and an empty path with that query gives /?v=1.
  if (u.has_query()) e.target += "?" + std::string(u.encoded_query());
  return e;
}

}  // namespace velarin::app::session
