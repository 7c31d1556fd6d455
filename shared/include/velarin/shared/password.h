#pragma once
// Session password hashing, shared by the host (which sends the hash at registration) and the
// signaling server (which checks joining collaborators against it).
//
// Encoded form, one line of text:
//   pbkdf2-sha256$<iterations>$<salt, base64>$<hash, base64>
// with a 16-byte random salt and a 32-byte derived key. Standard base64 with padding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velarin/shared/result.h"

namespace velarin {

inline constexpr std::uint32_t kPasswordIterations = 210000;
// Verification refuses encodings outside this range: every join attempt costs the server this many
// rounds, so the ceiling stays within a few times the host's own choice.
inline constexpr std::uint32_t kPasswordMinIterations = 1000;
inline constexpr std::uint32_t kPasswordMaxIterations = 1000000;
// Bounds on the salt and key lengths verification accepts from an encoding it did not make itself.
inline constexpr std::size_t kPasswordMinSaltBytes = 8;
inline constexpr std::size_t kPasswordMaxSaltBytes = 64;
inline constexpr std::size_t kPasswordMinKeyBytes = 16;
inline constexpr std::size_t kPasswordMaxKeyBytes = 64;

struct PasswordHash {
  std::uint32_t iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> key;
};

// Reads the encoded form without deriving anything; the error says what is wrong with it.
Result<PasswordHash> parse_session_password_hash(std::string_view encoded);

// Fresh salt on every call, so two hashes of one password differ.
std::string hash_session_password(std::string_view password);

// Constant-time comparison of the derived key; false for a wrong password and for any malformed
// or out-of-range encoding.
bool verify_session_password(std::string_view password, std::string_view encoded);

// Lower-cost variant for tests and tools; `iterations` must lie within the verification range.
std::string hash_session_password(std::string_view password, std::uint32_t iterations);

}  // namespace velarin
