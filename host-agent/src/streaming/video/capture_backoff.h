#pragma once
// Per-window capture failure record: a failing window is retried after 200 ms, doubling up to 5 s.

#include <chrono>
#include <cstdint>
#include <optional>

namespace velarin::host {

struct CaptureFailureState {
  using Clock = std::chrono::steady_clock;

  std::uint32_t consecutive_failures = 0;
  std::optional<Clock::time_point> backoff_until;

  bool in_backoff(Clock::time_point now) const;
  void record_failure(Clock::time_point now);
  void record_success();
};

}  // namespace velarin::host
