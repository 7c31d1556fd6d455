/*
 * Answers a run of encoder failures with lower JPEG quality from the fourth and growing pauses
 * from the fifth. One success ends both streak and pause, but quality climbs back gradually.
 */
#include "streaming/video/encoder_health.h"

#include "streaming/duration_text.h"
#include "streaming/streaming_log.h"

#include <algorithm>

namespace velarin::host {

bool EncoderHealth::is_in_backoff(Clock::time_point now) const {
  return backoff_until && now < *backoff_until;
}

void EncoderHealth::record_failure(Clock::time_point now) {
  ++consecutive_failures;
  if (consecutive_failures >= 5) {
    // The streak outlives the pause, so the next failure pauses again: 100 ms, then 200, 400, up
    // to 5000.
    backoff_until = now + backoff;
    streaming_log.warn("Encoder failing repeatedly ({} failures), backing off for {}", consecutive_failures,
                       duration_text(backoff));
    backoff = std::min(backoff * 2, std::chrono::milliseconds(kMaxBackoff));
  }
}

void EncoderHealth::record_success() {
  consecutive_failures = 0;
  backoff_until.reset();
  backoff = kInitialBackoff;
  quality_reduced = false;
}

std::uint8_t EncoderGuard::quality_for(std::uint8_t base_quality, std::uint8_t min_quality) const {
  // Signed: base 10 less 15 gives -5, so min_quality wins.
  const std::int32_t reduced = static_cast<std::int32_t>(base_quality) - quality_reduction_;
  return static_cast<std::uint8_t>(std::max<std::int32_t>(min_quality, reduced));
}

void EncoderGuard::on_failure(std::string_view error, EncoderHealth::Clock::time_point now) {
  streaming_log.error("Failed to compress frame: {}", error);
  // This failure is not counted yet: 3 here means the fourth in a row.
  if (health_.consecutive_failures > 2 && !health_.quality_reduced) {
    health_.quality_reduced = true;
    quality_reduction_ = std::min(quality_reduction_ + 15, 50);
    streaming_log.warn("Reducing encoder quality by {} due to repeated failures", quality_reduction_);
  }
  health_.record_failure(now);
}

void EncoderGuard::on_success() {
  if (health_.consecutive_failures != 0) {
    streaming_log.info("Encoder recovered after {} failures", health_.consecutive_failures);
  }
  health_.record_success();
  // A cut of 15 takes three successes to undo; a new streak before that adds to what is left.
  if (quality_reduction_ > 0) quality_reduction_ = std::max(quality_reduction_ - 5, 0);
}

}  // namespace velarin::host
