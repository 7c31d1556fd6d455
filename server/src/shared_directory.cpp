/*
 * Records in Redis which server instance holds a session or token, so that another instance can
 * ask where to send a connection. Claims go first into the local table `owned_` and then to Redis
 * with an expiry, which lets `rewrite` put them back from memory. Lookups trust a claim only while
 * its instance's liveness key exists, so an instance's claims count for others only as long as it
 * keeps calling `heartbeat`. Failed joins are counted per address in the same store, and a lookup
 * returns that count together with the home. Answers arrive through callbacks; a write that fails
 * is only logged.
 */
#include "shared_directory.h"

#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

namespace velarin::signal {
namespace {

constexpr std::string_view kPrefix = "velarin:";

std::string session_key(SessionId id) {
  return fmt::format("{}session:{}", kPrefix, id.to_string());
}
std::string token_key(std::string_view digest) {
  return fmt::format("{}token:{}", kPrefix, digest);
}
std::string failures_key(std::string_view address) {
  return fmt::format("{}failed-joins:{}", kPrefix, address);
}
std::string instance_key(std::string_view instance) {
  return fmt::format("{}instance:{}", kPrefix, instance);
}

void log_failure(std::string_view what, const Result<RedisReply>& reply) {
  if (!reply) spdlog::warn("Redis: {} failed: {}", what, reply.message());
}

}  // namespace

SharedDirectory::SharedDirectory(RedisClient& redis, std::string instance)
    : redis_(redis), instance_(std::move(instance)) {}

std::string SharedDirectory::inbox_of(std::string_view instance) {
  return fmt::format("{}inbox:{}", kPrefix, instance);
}

// Redis keys and the log lines that quote them carry this SHA-256 digest in place of the token.
// Each byte becomes two lowercase hex digits, zero padded (10 gives "0a"), so 32 bytes make 64
// characters. Writer and reader must derive it identically or a token is not found.
std::string SharedDirectory::token_digest(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void SharedDirectory::own(std::string key, SessionId session, std::chrono::seconds lifetime) {
  // Redis rejects an expiry of zero or less, so such a claim is neither stored nor sent.
  if (lifetime.count() <= 0) return;
  // Recorded whatever becomes of the write below, so a later `rewrite` can repeat it.
  owned_[key] = Owned{instance_, Clock::now() + lifetime, session};
  redis_.command({"SET", key, instance_, "EX", std::to_string(lifetime.count())},
                 [key](Result<RedisReply> r) { log_failure("writing " + key, r); });
}

void SharedDirectory::own_session(SessionId id, std::chrono::seconds lifetime) {
  own(session_key(id), id, lifetime);
}

// The session is kept with the token's entry so that `drop_session` removes both.
void SharedDirectory::own_token(std::string_view token, SessionId session, std::chrono::seconds lifetime) {
  own(token_key(token_digest(token)), session, lifetime);
}

void SharedDirectory::drop_session(SessionId id) {
  std::vector<std::string> del = {"DEL"};
  for (auto it = owned_.begin(); it != owned_.end();) {
    if (it->second.session == id) {
      del.push_back(it->first);
      it = owned_.erase(it);
    } else {
      ++it;
    }
  }
  // The first element is the command name; size 1 means nothing was owned, and DEL without keys is
  // an error.
  if (del.size() > 1) redis_.command(std::move(del), [](Result<RedisReply> r) { log_failure("DEL", r); });
}

void SharedDirectory::lookup(const std::string& address, std::string key, LookupDone done) {
  auto answer = [done](Result<RedisReply> r) {
    if (!r) return done(r.error());
    if (r->elements.size() != 2) return done(make_error("Redis: unexpected answer to a lookup"));
    Lookup found;
    // A missing counter comes back as nil, not as a string, and leaves the count at its default.
    if (const auto& count = r->elements[0]; count.type == RedisReply::Type::String) {
      found.failed_joins = static_cast<std::uint32_t>(std::strtoul(count.text.c_str(), nullptr, 10));
    }
    if (const auto& home = r->elements[1]; home.type == RedisReply::Type::String) found.home = home.text;
    // An absent `home` covers both a key that does not exist and one whose instance is no longer
    // alive.
    done(found);
  };
  // A dead instance's keys outlive it until they lapse; its sessions went with it.
  static const std::string kScript =
      "local f = redis.call('GET', KEYS[1]) "
      "local h = redis.call('GET', KEYS[2]) "
      "if h and redis.call('EXISTS', ARGV[1] .. h) == 0 then h = false end "
      "return {f, h}";
  // One script, so count, home and liveness are read in a single atomic step. It sets `h` to false
  // rather than nil because a Lua nil would cut the returned array short and fail the two-element
  // check.
  if (!redis_.command({"EVAL", kScript, "2", failures_key(address), std::move(key), instance_key("")},
                      answer)) {
    // `answer` captured a copy of `done`, so it is still callable here.
    done(make_error("Redis is not connected"));
  }
}

void SharedDirectory::find_session(const std::string& address, SessionId id, LookupDone done) {
  lookup(address, session_key(id), std::move(done));
}

void SharedDirectory::find_token(const std::string& address, std::string_view token, LookupDone done) {
  lookup(address, token_key(token_digest(token)), std::move(done));
}

void SharedDirectory::count_failed_join(const std::string& address, std::chrono::seconds window) {
  const std::string key = failures_key(address);
  // INCR creates a missing counter at 1 without an expiry, so EXPIRE has to come after it. With a
  // 60 second window, failures at 0 and 50 seconds both lapse at 60.
  redis_.command({"INCR", key}, [](Result<RedisReply> r) { log_failure("counting a failed join", r); });
  // NX: the window starts at the first failure, as a later one must not keep the count alive forever.
  redis_.command({"EXPIRE", key, std::to_string(window.count()), "NX"},
                 [](Result<RedisReply> r) { log_failure("expiring failed joins", r); });
}

void SharedDirectory::heartbeat(std::chrono::milliseconds ttl) {
  redis_.command({"SET", instance_key(instance_), "1", "PX", std::to_string(ttl.count())},
                 [](Result<RedisReply> r) { log_failure("the liveness key", r); });
}

void SharedDirectory::alive(const std::vector<std::string>& instances,
                            std::function<void(Result<std::vector<bool>>)> done) {
  // MGET needs at least one key, so an empty question is answered at once, before this call
  // returns.
  if (instances.empty()) return done(std::vector<bool>{});
  std::vector<std::string> args = {"MGET"};
  for (const auto& i : instances) args.push_back(instance_key(i));
  const std::size_t count = instances.size();
  auto answer = [done, count](Result<RedisReply> r) {
    if (!r) return done(r.error());
    if (r->elements.size() != count) return done(make_error("Redis: unexpected answer to MGET"));
    std::vector<bool> out;
    // MGET answers in the order of its keys, nil for a missing one, so `out[i]` belongs to
    // `instances[i]`.
    for (const auto& e : r->elements) out.push_back(e.type == RedisReply::Type::String);
    done(out);
  };
  if (!redis_.command(std::move(args), answer)) done(make_error("Redis is not connected"));
}

void SharedDirectory::rewrite() {
  const auto now = Clock::now();
  // Lapsed claims go first, which leaves every remaining time above zero.
  std::erase_if(owned_, [&](const auto& entry) { return entry.second.until <= now; });
  for (const auto& [key, owned] : owned_) {
    // Rounded up, so 0.3 seconds left is written as 1 and never as an invalid 0.
    const auto left = std::chrono::ceil<std::chrono::seconds>(owned.until - now);
    redis_.command({"SET", key, owned.value, "EX", std::to_string(left.count())},
                   [key](Result<RedisReply> r) { log_failure("writing " + key, r); });
  }
}

}  // namespace velarin::signal
