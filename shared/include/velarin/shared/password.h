#pragma once
// Session password hashing, shared by the host (which sends the hash at registration) and the
// signaling server (which checks joining collaborators against it).
//
// Encoded form, one line of text:
//   pbkdf2-sha256$<iterations>$<salt, base64>$<hash, base64>
// with a 16-byte random salt and a 32-byte derived key. Standard base64 with padding.

#include <cstdint>
#include <string>
#include <string_view>

namespace velarin {

inline constexpr std::uint32_t kPasswordIterations = 210000;
// Verification refuses encodings outside this range rather than spending unbounded time.
inline constexpr std::uint32_t kPasswordMinIterations = 1000;
inline constexpr std::uint32_t kPasswordMaxIterations = 5000000;

// Fresh salt on every call, so two hashes of one password differ.
std::string hash_session_password(std::string_view password);

// Constant-time comparison of the derived key; false for a wrong password and for any malformed
// or out-of-range encoding.
bool verify_session_password(std::string_view password, std::string_view encoded);

// Lower-cost variant for tests and tools; `iterations` must lie within the verification range.
std::string hash_session_password(std::string_view password, std::uint32_t iterations);

}  // namespace velarin
