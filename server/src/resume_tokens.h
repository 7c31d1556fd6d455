#pragma once
// The secrets with which a host or collaborator takes its place back over a new connection. Only a
// SHA-256 of each token is kept, looked up by its first bytes and compared whole in constant time; a
// token never appears in a log line.
//
// A participant holds one live token at a time. A token it has used, or one taken away (a refused or
// removed collaborator, one whose grace ran out), is kept as spent while its session lives, so using it
// is told apart from a token this server never handed out or has forgotten with its session.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velarin/shared/ids.h"

namespace velarin::signal {

// 32 random bytes, base64url without padding; none when the system has no randomness to give.
std::optional<std::string> new_resume_token();

class ResumeTokens {
 public:
  // Spent tokens remembered per session; the oldest are forgotten beyond this.
  static constexpr std::size_t kSpentPerSession = 256;

  // Malformed: not in the form this server hands out, so never one of its tokens, before a restart or
  // after. Unknown: well formed but not known, which is what every token is after a restart.
  enum class Kind { Live, Spent, Unknown, Malformed };
  struct Found {
    Kind kind = Kind::Unknown;
    ClientId owner;  // for Live
  };

  // The key a well-formed token is filed under (the first bytes of its digest); none when malformed.
  static std::optional<std::uint64_t> file_key(std::string_view token);
  // Called with each key as it is filed (true) and forgotten (false), for a directory of other places.
  void watch(std::function<void(std::uint64_t key, bool kept)> watcher) { watcher_ = std::move(watcher); }

  // A fresh token for `owner`; the one it held before is spent. None without randomness.
  std::optional<std::string> issue(ClientId owner, SessionId session);
  Found find(std::string_view token) const;
  // The owner's live token, if any, becomes spent.
  void revoke(ClientId owner);
  // Every token of the session, live or spent, is forgotten.
  void forget_session(SessionId session);

  std::size_t size() const { return entries_.size(); }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct Entry {
    Digest digest;
    ClientId owner;
    SessionId session;
    bool live = false;
  };
  static Digest digest_of(std::string_view token);
  static std::uint64_t key_of(const Digest& digest);

  void forget(std::uint64_t key);

  std::function<void(std::uint64_t, bool)> watcher_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::unordered_map<ClientId, std::uint64_t> live_;
  std::unordered_map<SessionId, std::deque<std::uint64_t>> spent_;
};

}  // namespace velarin::signal
