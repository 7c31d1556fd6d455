#pragma once
// Guarding the JPEG encoder: a failure streak lowers the quality once and, from the fifth failure
// on, makes the distributor drop frames unencoded for a growing back-off. Instants are passed in so
// the rules run on any clock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velarin::host {

struct EncoderHealth {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInitialBackoff{100};
  static constexpr std::chrono::milliseconds kMaxBackoff{5000};

  std::uint32_t consecutive_failures = 0;
  std::chrono::milliseconds backoff = kInitialBackoff;
  std::optional<Clock::time_point> backoff_until;
  bool quality_reduced = false;

  bool is_in_backoff(Clock::time_point now) const;
  void record_failure(Clock::time_point now);
  void record_success();
};

// The frame distributor's encoder guard: EncoderHealth plus the quality reduction it drives.
class EncoderGuard {
 public:
  bool is_in_backoff(EncoderHealth::Clock::time_point now) const { return health_.is_in_backoff(now); }
  // The larger of min_quality and base - reduction, compared as signed numbers.
  std::uint8_t quality_for(std::uint8_t base_quality, std::uint8_t min_quality) const;
  void on_failure(std::string_view error, EncoderHealth::Clock::time_point now);
  void on_success();

  const EncoderHealth& health() const { return health_; }
  std::int32_t quality_reduction() const { return quality_reduction_; }

 private:
  EncoderHealth health_;
  std::int32_t quality_reduction_ = 0;
};

}  // namespace velarin::host
