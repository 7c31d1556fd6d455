/*
 * Turns a nanosecond count into short text in the largest unit that gives a whole part of at least
 * one, using integer division so that nothing is rounded.
 */
#include "streaming/duration_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace velarin::host {

namespace {

// Whole part, then the fraction with its trailing zeros dropped.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, const char* unit) {
  if (fraction == 0) return fmt::format("{}{}", whole, unit);
  // Padding keeps the place value: 1'050'000 ns leaves 50'000, padded to 050000 and trimmed to 05,
  // giving 1.05ms.
  std::string text = fmt::format("{:0{}}", fraction, digits);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return fmt::format("{}.{}{}", whole, text, unit);
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  // Negative durations print as 0ns.
  const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

}  // namespace velarin::host
