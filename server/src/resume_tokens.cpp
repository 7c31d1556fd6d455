/*
 * Issues random tokens and files them by digest. entries_ holds each known token under a key cut
 * from its digest, live_ maps an owner to the key of its live token, and spent_ queues a session's
 * spent keys, oldest first. issue spends the owner's former token before it files a new one, while
 * find only looks, so being found does not spend a token. The watcher hears of each key added to
 * or removed from entries_, but not of a live token becoming spent.
 */
#include "resume_tokens.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velarin::signal {

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kTokenChars = 43;  // base64url of 32 bytes, unpadded
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool well_formed(std::string_view token) {
  return token.size() == kTokenChars &&
         std::all_of(token.begin(), token.end(), [](char c) { return kAlphabet.find(c) != kAlphabet.npos; });
}

}  // namespace

std::optional<std::string> new_resume_token() {
  unsigned char bytes[kTokenBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  std::string out;
  out.reserve(kTokenChars);
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char b : bytes) {
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3f];
    }
  }
  // 32 bytes are 256 bits: 42 characters take 252, and the last 4 bits are shifted up by 2 to make
  // the 43rd.
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3f];
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

ResumeTokens::Digest ResumeTokens::digest_of(std::string_view token) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::uint64_t ResumeTokens::key_of(const Digest& digest) {
  std::uint64_t key = 0;
  std::memcpy(&key, digest.data(), sizeof key);
  return key;
}

std::optional<std::uint64_t> ResumeTokens::file_key(std::string_view token) {
  if (!well_formed(token)) return std::nullopt;
  return key_of(digest_of(token));
}

void ResumeTokens::forget(std::uint64_t key) {
  if (entries_.erase(key) > 0 && watcher_) watcher_(key, false);
}

std::optional<std::string> ResumeTokens::issue(ClientId owner, SessionId session) {
  revoke(owner);
  for (;;) {
    auto token = new_resume_token();
    if (!token) return std::nullopt;
    const Digest digest = digest_of(*token);
    const std::uint64_t key = key_of(digest);
    if (entries_.contains(key)) continue;  // 2^-64: draw again rather than share a slot
    entries_.emplace(key, Entry{digest, owner, session, true});
    live_[owner] = key;
    if (watcher_) watcher_(key, true);
    return token;
  }
}

ResumeTokens::Found ResumeTokens::find(std::string_view token) const {
  if (!well_formed(token)) return {Kind::Malformed, {}};
  const Digest digest = digest_of(token);
  auto it = entries_.find(key_of(digest));
  if (it == entries_.end()) return {};
  const Entry& entry = it->second;
  // The key covers 8 of the digest's 32 bytes, so a digest that differs in the others is reported
  // as Unknown.
  if (CRYPTO_memcmp(entry.digest.data(), digest.data(), digest.size()) != 0) return {};
  return {entry.live ? Kind::Live : Kind::Spent, entry.live ? entry.owner : ClientId{}};
}

void ResumeTokens::revoke(ClientId owner) {
  auto live = live_.find(owner);
  if (live == live_.end()) return;
  const std::uint64_t key = live->second;
  live_.erase(live);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second.live = false;
  auto& spent = spent_[it->second.session];
  spent.push_back(key);
  // The 257th spent token pushes out the first, which find then reports as Unknown.
  if (spent.size() > kSpentPerSession) {
    forget(spent.front());
    spent.pop_front();
  }
}

void ResumeTokens::forget_session(SessionId session) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.session != session) {
      ++it;
      continue;
    }
    const std::uint64_t key = it->first;
    it = entries_.erase(it);
    // Runs in the middle of the walk over entries_, so a watcher must not add or remove tokens
    // from here.
    if (watcher_) watcher_(key, false);
  }
  // live_ does not record the session, so its items are found by their key having gone from
  // entries_.
  std::erase_if(live_, [&](const auto& item) { return !entries_.contains(item.second); });
  spent_.erase(session);
}

}  // namespace velarin::signal
