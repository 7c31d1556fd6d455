#pragma once
// Participant and session identifiers: 128-bit UUIDs, written as 36-character lowercase text.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "velarin/shared/result.h"

namespace velarin {

// The raw 128-bit value shared by both identifier kinds.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Accepts the hyphenated form, 32 bare hex digits, the hyphenated form in braces and the
  // urn:uuid: form, with hex digits in either case. Error text: "Invalid UUID: <text>".
  static Result<Uuid> parse(std::string_view text);
  // Version-4 UUID from the system CSPRNG.
  static Uuid random();

  // 36-character lowercase hyphenated text.
  std::string to_string() const;
  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// One participant on the signaling server (the host or a collaborator).
class ClientId {
 public:
  constexpr ClientId() = default;
  constexpr explicit ClientId(const Uuid& uuid) : uuid_(uuid) {}

  static Result<ClientId> parse(std::string_view text);
  static ClientId random() { return ClientId(Uuid::random()); }

  std::string to_string() const { return uuid_.to_string(); }  // display text
  std::string debug() const;                                   // ClientId(<36 chars>)
  const Uuid& uuid() const { return uuid_; }

  friend auto operator<=>(const ClientId&, const ClientId&) = default;
  friend bool operator==(const ClientId&, const ClientId&) = default;

 private:
  Uuid uuid_;
};

// One hosting session, assigned by the signaling server.
class SessionId {
 public:
  constexpr SessionId() = default;
  constexpr explicit SessionId(const Uuid& uuid) : uuid_(uuid) {}

  static Result<SessionId> parse(std::string_view text);
  static SessionId random() { return SessionId(Uuid::random()); }

  std::string to_string() const { return uuid_.to_string(); }  // display text
  std::string debug() const;                                   // SessionId(<36 chars>)
  const Uuid& uuid() const { return uuid_; }

  friend auto operator<=>(const SessionId&, const SessionId&) = default;
  friend bool operator==(const SessionId&, const SessionId&) = default;

 private:
  Uuid uuid_;
};

std::size_t hash_value(const Uuid& uuid);

// Streams print the display text (also what test failure messages show).
inline std::ostream& operator<<(std::ostream& os, const ClientId& id) {
  return os << id.to_string();
}
inline std::ostream& operator<<(std::ostream& os, const SessionId& id) {
  return os << id.to_string();
}

}  // namespace velarin

template <>
struct std::hash<velarin::Uuid> {
  std::size_t operator()(const velarin::Uuid& u) const noexcept { return velarin::hash_value(u); }
};
template <>
struct std::hash<velarin::ClientId> {
  std::size_t operator()(const velarin::ClientId& id) const noexcept {
    return velarin::hash_value(id.uuid());
  }
};
template <>
struct std::hash<velarin::SessionId> {
  std::size_t operator()(const velarin::SessionId& id) const noexcept {
    return velarin::hash_value(id.uuid());
  }
};

// "{}" formats the display text, so log templates take identifiers directly.
template <>
struct fmt::formatter<velarin::ClientId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velarin::ClientId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<velarin::SessionId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velarin::SessionId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
