/*
 * Creates, parses and checks password hash texts made of an algorithm name, iteration count, salt
 * and key joined by "$", using OpenSSL's PBKDF2 with HMAC-SHA256. Hashing clamps the count, draws
 * a new random salt, derives a key and writes salt and key as base64. Verifying first sends the
 * text through the parser, which bounds the count and sizes, then derives a key from the parsed
 * values and compares. No state is kept between calls, so the text must carry what a later check
 * needs besides the password.
 */
#include "velarin/shared/password.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velarin {
namespace {

constexpr std::string_view kAlgorithm = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;

using Bytes = std::vector<unsigned char>;

std::string base64(const Bytes& data) {
  // Four characters for each started group of 3 bytes: 16 bytes give 4 * (18 / 3) = 24.
  // EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Canonical padded base64 only: anything that does not re-encode to the same text is refused.
std::optional<Bytes> unbase64(std::string_view text) {
  // This cap is looser than the callers' limits, since 4 * kPasswordMaxKeyBytes characters can
  // decode to three times that many bytes. Callers must still check the decoded size.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4 * kPasswordMaxKeyBytes) return std::nullopt;
  // EVP_DecodeBlock trims white space around its input, so foreign characters have to be refused
  // before it runs.
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as zero bytes. A 16-byte salt is 24 characters ending in "==", so n
  // is 18, padding is 2 and 16 bytes remain.
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  // Refuses stray "=" and unused bits that are set: "AB==" decodes to one zero byte, which encodes
  // as "AA==".
  if (base64(out) != text) return std::nullopt;
  return out;
}

std::optional<Bytes> derive(std::string_view password, const Bytes& salt, std::uint32_t iterations,
                            std::size_t length) {
  Bytes key(length);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), key.data()) != 1) {
    return std::nullopt;
  }
  return key;
}

// Keeps empty fields, so "a$$b" gives three. The views point into the caller's text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto pos = text.find(sep);
    fields.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return fields;
    text.remove_prefix(pos + 1);
  }
}

}  // namespace

std::string hash_session_password(std::string_view password) {
  return hash_session_password(password, kPasswordIterations);
}

std::string hash_session_password(std::string_view password, std::uint32_t iterations) {
  // Clamping instead of refusing means the count written below passes the range check in
  // parse_session_password_hash.
  if (iterations < kPasswordMinIterations) iterations = kPasswordMinIterations;
  if (iterations > kPasswordMaxIterations) iterations = kPasswordMaxIterations;
  Bytes salt(kSaltBytes);
  // A failing CSPRNG or KDF leaves no safe hash to send; stopping beats a predictable salt.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) std::abort();
  auto key = derive(password, salt, iterations, kKeyBytes);
  if (!key) std::abort();
  return std::string(kAlgorithm) + "$" + std::to_string(iterations) + "$" + base64(salt) + "$" + base64(*key);
}

Result<PasswordHash> parse_session_password_hash(std::string_view encoded) {
  auto fields = split(encoded, '$');
  if (fields.size() != 4 || fields[0] != kAlgorithm) {
    return make_error("Password hash is not of the form pbkdf2-sha256$ITERATIONS$SALT$KEY");
  }
  const auto& digits = fields[1];
  std::uint64_t iterations = 0;
  // Ten digits fit easily in 64 bits, so the range check sees the true value before it is narrowed
  // to 32. Refusing a leading zero leaves one spelling per count.
  bool number = !digits.empty() && digits.size() <= 10 && digits[0] != '0';
  if (number) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), iterations);
    // from_chars reports success for "1000x" and stops at the x, so the end position has to be
    // checked too.
    number = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!number || iterations < kPasswordMinIterations || iterations > kPasswordMaxIterations) {
    return make_error(fmt::format("Password hash iterations must be a whole number from {} to {}",
                                  kPasswordMinIterations, kPasswordMaxIterations));
  }
  auto salt = unbase64(fields[2]);
  if (!salt || salt->size() < kPasswordMinSaltBytes || salt->size() > kPasswordMaxSaltBytes) {
    return make_error(fmt::format("Password hash salt must be {} to {} bytes in padded base64",
                                  kPasswordMinSaltBytes, kPasswordMaxSaltBytes));
  }
  auto key = unbase64(fields[3]);
  if (!key || key->size() < kPasswordMinKeyBytes || key->size() > kPasswordMaxKeyBytes) {
    return make_error(fmt::format("Password hash key must be {} to {} bytes in padded base64",
                                  kPasswordMinKeyBytes, kPasswordMaxKeyBytes));
  }
  return PasswordHash{static_cast<std::uint32_t>(iterations), std::move(*salt), std::move(*key)};
}

bool verify_session_password(std::string_view password, std::string_view encoded) {
  auto hash = parse_session_password_hash(encoded);
  if (!hash) return false;
  // Deriving as many bytes as the stored key has gives CRYPTO_memcmp two buffers of the one length
  // it takes. Its running time does not depend on where the first difference lies.
  auto actual = derive(password, hash->salt, hash->iterations, hash->key.size());
  if (!actual) return false;
  return CRYPTO_memcmp(actual->data(), hash->key.data(), hash->key.size()) == 0;
}

}  // namespace velarin
