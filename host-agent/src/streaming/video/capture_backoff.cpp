/*
 * Spaces out attempts on a failing window: each failure sets a later deadline from the length of
 * the run, and one success clears both.
 */
#include "streaming/video/capture_backoff.h"

#include "streaming/streaming_log.h"

#include <algorithm>

namespace velarin::host {

bool CaptureFailureState::in_backoff(Clock::time_point now) const {
  return backoff_until && now < *backoff_until;
}

void CaptureFailureState::record_failure(Clock::time_point now) {
  ++consecutive_failures;
  // The cap keeps the shift in range however long the run: failure 1 waits 200 ms, failure 5 waits
  // 3200 ms, and from failure 6 on 6400 ms is cut to 5000.
  const std::uint32_t doublings = std::min<std::uint32_t>(consecutive_failures, 6);
  const auto delay =
      std::min(std::chrono::milliseconds(100) * (1u << doublings), std::chrono::milliseconds(5000));
  backoff_until = now + delay;
  // Equality logs each warning once per run.
  if (consecutive_failures == 3) {
    streaming_log.warn("Window capture failing repeatedly ({} times)", consecutive_failures);
  } else if (consecutive_failures == 10) {
    streaming_log.warn("Window capture failing persistently ({} times), backing off", consecutive_failures);
  }
}

void CaptureFailureState::record_success() {
  if (consecutive_failures != 0) {
    streaming_log.debug("Window capture recovered after {} failures", consecutive_failures);
  }
  consecutive_failures = 0;
  backoff_until.reset();
}

}  // namespace velarin::host
