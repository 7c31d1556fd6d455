/*
 * Reads a Redis URL by cutting pieces off a view of it: the scheme, then the database after the
 * first slash, then the host, which leaves either nothing or a port led by its colon. Database and
 * port keep their defaults when absent, and the first rule broken ends the parse with an error.
 */
#include "redis_url.h"

#include <charconv>

#include <fmt/format.h>

namespace velarin::signal {

std::string RedisAddress::text() const {
  return fmt::format("{}:{}/{}", host, port, db);
}

Result<RedisAddress> parse_redis_url(std::string_view url) {
  constexpr std::string_view kScheme = "redis://";
  const auto bad = [&](std::string_view why) {
    return make_error(fmt::format("Redis URL {} is not redis://host[:port][/db]: {}", url, why));
  };
  if (!url.starts_with(kScheme)) return bad("the scheme must be redis://");
  std::string_view rest = url.substr(kScheme.size());
  if (rest.find('@') != std::string_view::npos) return bad("credentials are not supported");
  RedisAddress address;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty()) {
      // The end check refuses trailing characters, as in "2x"; a minus sign does parse, hence the
      // test for less than zero.
      const auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), address.db);
      if (ec != std::errc() || end != db.data() + db.size() || address.db < 0)
        return bad("bad database number");
    }
  }
  std::string_view host = rest;
  // Brackets keep the colons of an IPv6 address apart from the port's: [::1]:6380 gives host ::1
  // and leaves :6380.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return bad("junk after the address");
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    rest = rest.substr(colon);
  } else {
    rest = {};
  }
  if (host.empty()) return bad("no host");
  if (rest.starts_with(':')) {
    const std::string_view port = rest.substr(1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // A colon with nothing after it fails here too, and parsing into a wider type lets 70000 be
    // seen as out of range.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return bad("bad port");
    address.port = static_cast<std::uint16_t>(value);
  }
  address.host = std::string(host);
  return address;
}

}  // namespace velarin::signal
