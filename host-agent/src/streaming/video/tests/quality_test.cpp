/*
 * Checks how failures of the encoder and of delivery turn into back-off and lower JPEG quality,
 * and how successes undo both. Time is passed in as points counted from t0, so limits such as
 * 999ms against 1s are tested exactly and without sleeping. Where log lines matter, an
 * EventRecorder is set up before the object under test and read afterwards. Calls within a test
 * build on each other: counters and reductions left by one step are the start of the next.
 */
#include "events/tests/event_recorder.h"
#include "streaming/duration_text.h"
#include "streaming/streaming_config.h"
#include "streaming/video/adaptive_quality.h"
#include "streaming/video/encoder_health.h"

#include <gtest/gtest.h>

namespace velarin::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EventRecorder;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(DurationText, PrintsLikeTheLogLinesExpect) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {100ms, "100ms"}, {200ms, "200ms"},  {1s, "1s"},       {1600ms, "1.6s"}, {3200ms, "3.2s"},   {5s, "5s"},
      {30s, "30s"},     {1500us, "1.5ms"}, {250us, "250µs"}, {0ns, "0ns"},     {1001ms, "1.001s"},
  };
  // The largest unit that gives at least 1 is used and trailing zeros are dropped: 1500us is
  // "1.5ms", 1600ms is "1.6s". Zero has no such unit and prints as "0ns".
  for (const auto& [duration, text] : cases) EXPECT_EQ(duration_text(duration), text);
}

TEST(EncoderHealth, BacksOffFromTheFifthFailureDoublingToFiveSeconds) {
  EventRecorder events;
  EncoderHealth health;
  // Back-off set by failures 1..12 (0 = none).
  const std::chrono::milliseconds expected[] = {0ms,   0ms,   0ms,    0ms,    100ms,  200ms,
                                                400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms};
  // Failures come 10s apart, longer than the 5s cap, so each back-off has run out before the next
  // failure and is measured alone. The ninth, at t0 + 80s, blocks at 81.599s and no longer at
  // 81.6s.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Clock::time_point now = t0 + std::chrono::seconds(10 * i);
    health.record_failure(now);
    if (expected[i] == 0ms) {
      EXPECT_FALSE(health.is_in_backoff(now)) << "failure " << i + 1;
    } else {
      EXPECT_TRUE(health.is_in_backoff(now + expected[i] - 1ms)) << "failure " << i + 1;
      EXPECT_FALSE(health.is_in_backoff(now + expected[i])) << "failure " << i + 1;
    }
  }
  const auto lines = events.lines();
  // The first four failures log nothing, so lines[0] belongs to failure 5 and lines[7] to failure
  // 12.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "WARN Encoder failing repeatedly (5 failures), backing off for 100ms");
  EXPECT_EQ(lines[4], "WARN Encoder failing repeatedly (9 failures), backing off for 1.6s");
  EXPECT_EQ(lines[7], "WARN Encoder failing repeatedly (12 failures), backing off for 5s");

  health.record_success();
  EXPECT_FALSE(health.is_in_backoff(t0 + 1000s));
  EXPECT_EQ(health.consecutive_failures, 0u);
  // Success puts the delay back to its first step, not to zero.
  EXPECT_EQ(health.backoff, 100ms);
}

TEST(EncoderGuard, ReductionRisesOncePerStreakAndSuccessesLowerIt) {
  EventRecorder events;
  EncoderGuard guard;
  for (int i = 0; i < 3; ++i) guard.on_failure("boom", t0);
  EXPECT_EQ(guard.quality_reduction(), 0);
  guard.on_failure("boom", t0);  // the fourth failure of the streak
  EXPECT_EQ(guard.quality_reduction(), 15);
  for (int i = 0; i < 6; ++i) guard.on_failure("boom", t0);
  EXPECT_EQ(guard.quality_reduction(), 15) << "one raise per streak";
  EXPECT_EQ(events.count("WARN Reducing encoder quality by 15 due to repeated failures"), 1u);
  EXPECT_EQ(events.count("ERROR Failed to compress frame: boom"), 10u);

  // One success takes back 5 of the 15, not all of it, yet ends the back-off at once: the check
  // below asks about t0 itself, so no time has passed that could have ended it.
  guard.on_success();
  EXPECT_EQ(events.count("INFO Encoder recovered after 10 failures"), 1u);
  EXPECT_EQ(guard.quality_reduction(), 10);
  EXPECT_FALSE(guard.is_in_backoff(t0));

  for (int i = 0; i < 4; ++i) guard.on_failure("boom", t0);
  EXPECT_EQ(guard.quality_reduction(), 25) << "a new streak may raise it again";
  // Each round takes off 5 and adds 15: 25 becomes 35, then 45, then 55 cut to 50; the last two
  // rounds go to 45 and back to 50.
  for (int streak = 0; streak < 5; ++streak) {
    guard.on_success();
    for (int i = 0; i < 4; ++i) guard.on_failure("boom", t0);
  }
  EXPECT_EQ(guard.quality_reduction(), 50) << "capped at 50";
  for (int i = 0; i < 20; ++i) guard.on_success();
  EXPECT_EQ(guard.quality_reduction(), 0) << "never below 0";
  // Five of these streaks end inside the loop above, the sixth with the first of the 20 successes;
  // the other 19 log nothing.
  EXPECT_EQ(events.count("INFO Encoder recovered after 4 failures"), 6u)
      << "only the first success after a streak logs";
}

TEST(EncoderGuard, QualityIsBaseMinusReductionNeverBelowMinimum) {
  EncoderGuard guard;
  EXPECT_EQ(guard.quality_for(75, 30), 75);
  // Four failures bring the reduction to 15: 75 gives 60, 40 gives 25 and is lifted to 30, 10
  // gives -5 and is lifted to 0. In eight unsigned bits that -5 would be 251.
  for (int i = 0; i < 4; ++i) guard.on_failure("x", t0);
  EXPECT_EQ(guard.quality_for(75, 30), 60);
  EXPECT_EQ(guard.quality_for(40, 30), 30);
  EXPECT_EQ(guard.quality_for(10, 0), 0) << "compared as signed numbers, no wrap-around";
}

TEST(AdaptiveQuality, FailuresLowerByTenAtMostOncePerSecond) {
  EventRecorder events;
  AdaptiveQualityState q(75, t0);
  for (int i = 0; i < 3; ++i) q.record_delivery(false);
  // A call that comes too early must also keep the failure count, or the three failures would be
  // lost to the call at 1s.
  q.maybe_adjust(30, 90, t0 + 999ms);
  EXPECT_EQ(q.current_quality, 75) << "within the first second nothing changes";
  EXPECT_EQ(q.consecutive_failures, 3u);

  q.maybe_adjust(30, 90, t0 + 1s);
  EXPECT_EQ(q.current_quality, 65);
  EXPECT_EQ(q.consecutive_failures, 0u);
  EXPECT_EQ(events.count("INFO Reducing quality: 75 -> 65 (network congestion)"), 1u);

  Clock::time_point now = t0 + 1s;
  // The quality goes 55, 45, 35, then 30 instead of 25, and stays there for the last two steps.
  for (int step = 0; step < 6; ++step) {
    now += 1s;
    for (int i = 0; i < 3; ++i) q.record_delivery(false);
    q.maybe_adjust(30, 90, now);
  }
  EXPECT_EQ(q.current_quality, 30) << "floor at the minimum";
  EXPECT_EQ(q.consecutive_failures, 0u) << "zeroed even when the quality could not fall";

  // Two failures are not enough.
  now += 1s;
  // The last adjustment time of this state is t0, 8s before the call, so only the count of two can
  // hold the quality back.
  AdaptiveQualityState calm(75, t0);
  calm.record_delivery(false);
  calm.record_delivery(false);
  calm.maybe_adjust(30, 90, now);
  EXPECT_EQ(calm.current_quality, 75);
}

TEST(AdaptiveQuality, OverAHundredSuccessesRaiseByFiveUpToMaximum) {
  EventRecorder events;
  AdaptiveQualityState q(80, t0);
  for (int i = 0; i < 100; ++i) q.record_delivery(true);
  q.maybe_adjust(30, 90, t0 + 2s);
  EXPECT_EQ(q.current_quality, 80) << "100 successes are not enough";
  q.record_delivery(true);
  // Same time as the call before: one that changes nothing neither restarts the one-second wait
  // nor clears the run, so a single further success is enough.
  q.maybe_adjust(30, 90, t0 + 2s);
  EXPECT_EQ(q.current_quality, 85);
  EXPECT_EQ(q.consecutive_successes, 0u);
  EXPECT_EQ(events.count("DEBUG Increasing quality: 80 -> 85"), 1u);

  // The run restarted at zero after the raise, so each further step needs 101 new successes. The
  // second would reach 95 and is cut to 90.
  for (int i = 0; i < 101; ++i) q.record_delivery(true);
  q.maybe_adjust(30, 90, t0 + 3s);
  for (int i = 0; i < 101; ++i) q.record_delivery(true);
  q.maybe_adjust(30, 90, t0 + 4s);
  EXPECT_EQ(q.current_quality, 90) << "cap at the maximum";

  // A failure resets the success run.
  for (int i = 0; i < 150; ++i) q.record_delivery(true);
  q.record_delivery(false);
  EXPECT_EQ(q.consecutive_successes, 0u);
  EXPECT_EQ(q.consecutive_failures, 1u);
}

}  // namespace
}  // namespace velarin::host

namespace velarin::host {
namespace {

TEST(JpegQuality, RoughIsBelowTheQualityOfTheMomentNeverAboveBasesNorBelowMin) {
  const JpegQuality q;  // base 75, min 30, drop 35
  struct Case {
    const char* what;
    std::uint8_t now, rough;
  };
  const Case cases[] = {
      {"at base", 75, 40},
      {"lowered", 70, 35},
      {"raised on a good link: base's", 90, 40},
      {"near min: min", 50, 30},
      {"at min", 30, 30},
  };
  // The lower of the current quality and the base, less the drop, but at least the minimum: 90
  // counts as 75 and gives 40, while 50 would give 15 and is lifted to 30.
  for (const Case& c : cases) EXPECT_EQ(q.rough(c.now), c.rough) << c.what;
}

}  // namespace
}  // namespace velarin::host
