/*
 * Turns runs of complete or incomplete deliveries into JPEG quality steps. Each delivery resets
 * the opposite counter, so a single failure ends a run of successes, and the adjustment spends
 * whichever run has grown long enough.
 */
#include "streaming/video/adaptive_quality.h"

#include "streaming/streaming_log.h"

#include <algorithm>

namespace velarin::host {

void AdaptiveQualityState::record_delivery(bool every_chunk_sent) {
  if (every_chunk_sent) {
    ++consecutive_successes;
    consecutive_failures = 0;
  } else {
    consecutive_successes = 0;
    ++consecutive_failures;
  }
}

void AdaptiveQualityState::maybe_adjust(std::uint8_t min_quality, std::uint8_t max_quality,
                                        Clock::time_point now) {
  if (now - last_adjustment < std::chrono::seconds(1)) return;
  if (consecutive_failures > 2) {
    // Signed arithmetic lets 5 - 10 give -5, which is raised to the minimum before narrowing back
    // to eight bits.
    const auto lowered = static_cast<std::uint8_t>(std::max<std::int32_t>(
        static_cast<std::int32_t>(current_quality) - 10, static_cast<std::int32_t>(min_quality)));
    if (lowered != current_quality) {
      streaming_log.info("Reducing quality: {} -> {} (network congestion)", current_quality, lowered);
      current_quality = lowered;
      last_adjustment = now;
    }
    // Cleared even at the minimum: the next step needs three new failures.
    consecutive_failures = 0;
  } else if (consecutive_successes > 100) {
    const auto raised = static_cast<std::uint8_t>(std::min<std::int32_t>(current_quality + 5, max_quality));
    if (raised != current_quality) {
      streaming_log.debug("Increasing quality: {} -> {}", current_quality, raised);
      current_quality = raised;
      last_adjustment = now;
    }
    consecutive_successes = 0;
  }
}

}  // namespace velarin::host
