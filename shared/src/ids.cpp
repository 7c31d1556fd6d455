#include "velarin/shared/ids.h"

#include <openssl/rand.h>

#include <cstring>

namespace velarin {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// 32 hex digits, with hyphens exactly after digits 8, 12, 16 and 20 when `hyphenated`.
bool parse_digits(std::string_view text, bool hyphenated, Uuid::Bytes& out) {
  std::size_t digit = 0;
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return false;
      continue;
    }
    int v = hex_value(c);
    if (v < 0 || digit >= 32) return false;
    if (high < 0) {
      high = v;
    } else {
      out[digit / 2] = static_cast<std::uint8_t>((high << 4) | v);
      high = -1;
    }
    ++digit;
  }
  return digit == 32;
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  if (iequals_prefix(body, "urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  Bytes bytes{};
  bool ok = false;
  if (body.size() == 36) {
    ok = parse_digits(body, true, bytes);
  } else if (body.size() == 32 && body.data() == text.data()) {
    // Bare digits only on their own: braces and the urn prefix wrap the hyphenated form.
    ok = parse_digits(body, false, bytes);
  }
  if (!ok) return make_error("Invalid UUID: " + std::string(text));
  return Uuid(bytes);
}

Uuid Uuid::random() {
  Bytes bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The CSPRNG failing means the process cannot make safe identifiers at all; an identifier
    // guessable by others would be worse than stopping.
    std::abort();
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0f]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::size_t hash_value(const Uuid& uuid) {
  // The bytes are uniformly random for generated identifiers; folding the two halves is enough.
  std::uint64_t lo = 0, hi = 0;
  std::memcpy(&lo, uuid.bytes().data(), 8);
  std::memcpy(&hi, uuid.bytes().data() + 8, 8);
  return static_cast<std::size_t>(lo ^ (hi * 0x9e3779b97f4a7c15ULL));
}

Result<ClientId> ClientId::parse(std::string_view text) {
  auto uuid = Uuid::parse(text);
  if (!uuid) return uuid.error();
  return ClientId(*uuid);
}

std::string ClientId::debug() const {
  return "ClientId(" + to_string() + ")";
}

Result<SessionId> SessionId::parse(std::string_view text) {
  auto uuid = Uuid::parse(text);
  if (!uuid) return uuid.error();
  return SessionId(*uuid);
}

std::string SessionId::debug() const {
  return "SessionId(" + to_string() + ")";
}

}  // namespace velarin
