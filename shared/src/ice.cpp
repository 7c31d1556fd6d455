/*
 * Supplies a default pair of STUN servers and converts a single server entry to and from JSON.
 * Reading and writing use the same three keys, and only the URL list is required to hold
 * something.
 */
#include "velarin/shared/ice.h"

#include <utility>

#include "codec.h"

namespace velarin {

IceServer IceServer::stun(std::string url) {
  IceServer server;
  server.urls.push_back(std::move(url));
  return server;
}

IceConfig IceConfig::default_config() {
  IceConfig config;
  config.servers.push_back(IceServer::stun("stun:stun.l.google.com:19302"));
  config.servers.push_back(IceServer::stun("stun:stun1.l.google.com:19302"));
  return config;
}

Status read_value(const nlohmann::json& value, IceServer& out, std::string_view path) {
  auto r = ObjectReader::open(value, std::string(path));
  if (!r) return r.error();
  auto st =
      r->field("urls", out.urls).field("username", out.username).field("credential", out.credential).status();
  if (!st) return st;
  // A present key is not enough: "urls": [] reads as a list but names no server, so it is refused
  // under the path of urls.
  if (out.urls.empty()) return read_error(member_path(path, "urls"), "expected at least one URL");
  return {};
}

// Absent user name and credential are left out, as browsers expect of a STUN entry.
void write_value(std::string& out, const IceServer& v) {
  wire::ObjectWriter w(out);
  w.field("urls", v.urls);
  if (v.username) w.field("username", *v.username);
  if (v.credential) w.field("credential", *v.credential);
}

}  // namespace velarin
