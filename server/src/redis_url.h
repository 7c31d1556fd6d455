#pragma once
// Where the shared Redis is: redis://host:port[/db] from --redis.

#include <cstdint>
#include <string>
#include <string_view>

#include "velarin/shared/result.h"

namespace velarin::signal {

struct RedisAddress {
  std::string host;
  std::uint16_t port = 6379;
  int db = 0;
  std::string text() const;  // host:port/db, for log lines
};

Result<RedisAddress> parse_redis_url(std::string_view url);

}  // namespace velarin::signal
