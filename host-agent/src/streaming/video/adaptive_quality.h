#pragma once
// The adaptive JPEG quality controller: failed deliveries lower the quality by 10, a long run of
// successful ones raises it by 5, at most one change per second.

#include <chrono>
#include <cstdint>

namespace velarin::host {

struct AdaptiveQualityState {
  using Clock = std::chrono::steady_clock;

  Clock::time_point last_adjustment;
  std::uint32_t consecutive_successes = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint8_t current_quality = 0;

  AdaptiveQualityState(std::uint8_t starting_quality, Clock::time_point now)
      : last_adjustment(now), current_quality(starting_quality) {}

  void record_delivery(bool every_chunk_sent);
  void maybe_adjust(std::uint8_t min_quality, std::uint8_t max_quality, Clock::time_point now);
};

}  // namespace velarin::host
