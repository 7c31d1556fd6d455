/*
 * Carries either a value or an Error out of a call, so callers test the result before reading it.
 * Result<T> keeps the two in one variant, while the void form holds just an optional Error, where
 * empty means success. Implicit constructors let a function return a plain value or an Error
 * directly.
 */
#pragma once
// Errors are values carrying one human-readable text; nothing throws across a boundary.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velarin {

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // Lets `return "abc";` build a Result<std::string>, which would otherwise take two user-defined
  // conversions. The exclusions leave copies, errors and exact T values to the other constructors.
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, T>)
  Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires ok(): std::get throws std::bad_variant_access on a failed result.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }
  const std::string& message() const { return error().message; }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // Default construction is success, so `return {};` reports it.
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // Requires a failure, since dereferencing the empty optional of a success is undefined behavior.
  const Error& error() const { return *error_; }
  const std::string& message() const { return error_->message; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace velarin
