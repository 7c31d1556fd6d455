#pragma once
// What instances sharing sessions keep in Redis: the instance holding each session, the instance
// holding the session of each resume token (by the token's SHA-256, never the token), failed joins per
// address, and which instances are alive. The keys this instance writes are remembered until they
// lapse, so they are written again when Redis comes back empty.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "other_instances.h"
#include "redis_client.h"
#include "velarin/shared/ids.h"
#include "velarin/shared/result.h"

namespace velarin::signal {

class SharedDirectory {
 public:
  using Clock = std::chrono::steady_clock;

  SharedDirectory(RedisClient& redis, std::string instance);

  const std::string& instance() const { return instance_; }
  // The channel where other instances reach `instance`.
  static std::string inbox_of(std::string_view instance);
  static std::string token_digest(std::string_view token);

  // Held here until `lifetime` runs out or the session ends.
  void own_session(SessionId id, std::chrono::seconds lifetime);
  void drop_session(SessionId id);
  void own_token(std::string_view token, SessionId session, std::chrono::seconds lifetime);

  // One round trip: the failed joins counted for `address` and the instance holding what was asked for,
  // if that instance is alive.
  using Lookup = HomeLookup;
  using LookupDone = std::function<void(Result<Lookup>)>;
  void find_session(const std::string& address, SessionId id, LookupDone done);
  void find_token(const std::string& address, std::string_view token, LookupDone done);
  // The count lives for `window` from the first failure in it.
  void count_failed_join(const std::string& address, std::chrono::seconds window);

  // Says this instance is alive for `ttl` more.
  void heartbeat(std::chrono::milliseconds ttl);
  // For each instance asked about, whether it said so lately.
  void alive(const std::vector<std::string>& instances, std::function<void(Result<std::vector<bool>>)> done);

  // Writes every owned key still in force, with what is left of its lifetime.
  void rewrite();

 private:
  struct Owned {
    std::string value;
    Clock::time_point until;
    SessionId session;
  };
  void own(std::string key, SessionId session, std::chrono::seconds lifetime);
  void lookup(const std::string& address, std::string key, LookupDone done);

  RedisClient& redis_;
  std::string instance_;
  std::unordered_map<std::string, Owned> owned_;
};

}  // namespace velarin::signal
