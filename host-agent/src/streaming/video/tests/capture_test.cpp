/*
 * Tests when windows are captured and what the capture task puts in its queue. The schedule is
 * driven directly over fake milliseconds, which checks the back-off to the exact attempt. The task
 * runs as a coroutine on a runtime that moves only while a test steps it, fed by a scripted
 * capture source and, where time matters, by a clock the test advances. Tests then read frames
 * from the queue, the shared window list and the recorded log lines. Closing the receiver or
 * stopping the control ends the task.
 */
#include "events/tests/event_recorder.h"
#include "streaming/video/capture_task.h"
#include "testing/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace velarin::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = CaptureSchedule::Clock;
using testing::EventRecorder;

// A default-made time point lies 1000 hours before this, far outside the back-offs and the
// keep-alive tested here.
const Clock::time_point t0 = Clock::time_point{} + 1000h;

// Runs passes every millisecond of fake time; `capture` says whether an attempt succeeds.
struct PassDriver {
  CaptureSchedule schedule;
  // Read anew in each pass, so a test can change the list between two runs while the schedule
  // keeps its records.
  std::vector<std::uint64_t> windows{7};
  // Offsets from t0 of the attempts made, failed ones included; passes the schedule held back
  // leave no entry.
  std::vector<std::chrono::milliseconds> attempts;

  // Covers `from` up to but not including `to`. The schedule is not reset, so a later run goes on
  // from the failures of an earlier one.
  template <class Capture>
  void run(std::chrono::milliseconds from, std::chrono::milliseconds to, Capture capture) {
    for (auto t = from; t < to; t += 1ms) {
      // Comes before the questions, so that a window gone from the list loses its record even in a
      // pass that captures nothing.
      schedule.retain(windows);
      for (std::uint64_t id : windows) {
        if (!schedule.should_capture(id, t0 + t)) continue;
        attempts.push_back(t);
        if (capture(t))
          schedule.on_success(id);
        else
          schedule.on_failure(id, "Window gone", t0 + t);
      }
    }
  }
};

// The waits double from 200 ms to 3200 ms and then stay at 5000 ms. The sixth attempt falls at
// 6200 ms, and fourteen more waits of 5 s put the twentieth at 76,200 ms. Running on to 120 s
// shows that no twenty-first follows.
TEST(CaptureSchedule, FailingWindowBacksOffThenIsGivenUpAtTheTwentiethFailure) {
  EventRecorder events;
  PassDriver driver;
  driver.run(0ms, 120s, [](auto) { return false; });

  std::vector<std::chrono::milliseconds> expected = {0ms, 200ms, 600ms, 1400ms, 3000ms, 6200ms};
  while (expected.size() < 20) expected.push_back(expected.back() + 5000ms);
  EXPECT_EQ(driver.attempts, expected);
  EXPECT_EQ(expected.back(), 76200ms) << "about 76 seconds after the first failure";

  EXPECT_EQ(events.count("WARN Window capture failing repeatedly (3 times)"), 1u);
  EXPECT_EQ(events.count("WARN Window capture failing persistently (10 times), backing off"), 1u);
  EXPECT_EQ(events.count("WARN Window 7 appears to be permanently unavailable, skipping"), 1u);
  EXPECT_EQ(events.count("DEBUG Capture failed for window 7 (attempt 1): Window gone"), 1u);
  EXPECT_EQ(events.count("DEBUG Capture failed for window 7 (attempt 20): Window gone"), 1u);
  // The three warnings above, at 3, 10 and 20 failures, are all there are: the failures in between
  // log at DEBUG only.
  EXPECT_EQ(events.count_prefix("WARN"), 3u);
  EXPECT_EQ(driver.schedule.failed_windows(), 1u);

  // Leaving the list and coming back starts a clean record.
  driver.windows = {};
  // One pass with an empty list is enough to drop the record; the capture function is not called
  // in it.
  driver.run(120s, 120s + 1ms, [](auto) { return true; });
  driver.windows = {7};
  driver.attempts.clear();
  driver.run(121s, 121s + 3ms, [](auto) { return true; });
  // One attempt in each of the three passes: no back-off is left over from before.
  EXPECT_EQ(driver.attempts.size(), 3u);
  EXPECT_EQ(driver.schedule.failed_windows(), 0u);
}

TEST(CaptureSchedule, RecoveredWindowLogsBothLinesAndIsCapturedEveryPassAgain) {
  EventRecorder events;
  PassDriver driver;
  // Fails on the first three attempts (0, 200, 600 ms), then works.
  int calls = 0;
  // The third failure, at 600 ms, is followed by a wait of 800 ms, so the first success is the
  // attempt at 1400 ms. The end is exclusive, which leaves five successes, 1400 to 1404 ms.
  driver.run(0ms, 1405ms, [&](auto) { return ++calls > 3; });
  ASSERT_EQ(driver.attempts.size(), 1u + 3u + 4u);  // 0, 200, 600, then 1400..1404
  EXPECT_EQ(driver.attempts[3], 1400ms);
  EXPECT_EQ(events.count("INFO Window 7 capture recovered"), 1u);
  EXPECT_EQ(events.count("DEBUG Window capture recovered after 3 failures"), 1u);
  EXPECT_EQ(driver.schedule.record(7)->consecutive_failures, 0u);
}

// The task runs only while the test steps the runtime, so what it does between two frames is the
// test's to set.
struct CaptureTaskRig {
  testing::Runtime runtime{0};
  std::shared_ptr<CaptureWindowList> windows = std::make_shared<CaptureWindowList>();
  // Four frames of room: the task can run ahead of the test by that much, so a change of state
  // shows only after the frames already queued.
  QueueEnds<CapturedFrame> queue = make_queue<CapturedFrame>(4);
  std::shared_ptr<CaptureControl> control =
      std::make_shared<CaptureControl>(asio::make_strand(runtime.executor()));
  std::future<void> done;

  void start(std::function<Result<RgbaImage>(std::uint32_t)> source) {
    start(capture_session_over(std::move(source)));
  }
  void start(
      std::unique_ptr<CaptureSession> source,
      std::function<Clock::time_point()> clock = [] { return Clock::now(); }) {
    // The 1 s is the keep-alive: with nothing drawn, a window is captured again once its last
    // picture is that old.
    CaptureTaskParams params{1ms, 1s, windows, queue.sender, std::move(source), std::move(clock), control};
    // Gives up the rig's own sending end, leaving the task with the one in its parameters; a rig
    // can therefore start one task only.
    queue.sender.reset();
    // The future also carries an exception out of the task, which done.get() throws again in the
    // test.
    done = asio::co_spawn(control->strand, run_capture_task(std::move(params)), asio::use_future);
  }
  // Nothing when no frame comes within 2 s.
  std::optional<CapturedFrame> next() {
    // Receiving is a coroutine on the same runtime as the task, so the stepping below moves both:
    // the task fills the queue while this waits on it.
    auto f = asio::co_spawn(runtime.executor(), queue.receiver.receive(), asio::use_future);
    return runtime.step_until([&] { return ready(f); }, 2s) ? f.get() : std::nullopt;
  }
  std::vector<std::uint64_t> listed() {
    auto f = asio::co_spawn(
        runtime.executor(),
        [this]() -> asio::awaitable<std::vector<std::uint64_t>> {
          AsyncLockGuard guard = co_await read_lock(windows->mutex);
          co_return windows->ids;
        },
        asio::use_future);
    // An empty list tells of a task that never let go of the lock.
    return runtime.step_until([&] { return ready(f); }, 2s) ? f.get() : std::vector<std::uint64_t>{};
  }
  bool finished() {
    return runtime.step_until([&] { return ready(done); }, 2s);
  }
  // Polls without waiting. A blocking get() on an unfinished future would hang, as the runtime
  // moves only while the test steps it.
  template <class T>
  static bool ready(std::future<T>& f) {
    return f.wait_for(0ms) == std::future_status::ready;
  }
};

// 4 x 2 pixels of 4 bytes, each byte the low 8 bits of the id, so the pixels tell which window a
// frame came from: 32 bytes of 11 for window 11.
Result<RgbaImage> solid_image(std::uint32_t id) {
  RgbaImage image{4, 2, PixelBuffer(4 * 2 * 4, static_cast<std::uint8_t>(id))};
  return image;
}

TEST(CaptureTask, QueuesEveryListedWindowInOrderAndStopsWhenTheQueueCloses) {
  EventRecorder events;
  CaptureTaskRig rig;
  rig.windows->ids = {11, 12};
  rig.start([](std::uint32_t id) -> Result<RgbaImage> {
    if (id == 12) return make_error("Failed to capture window (permission denied?)");
    return solid_image(id);
  });
  // Window 12 fails beside it, yet each frame that arrives is window 11's: a failure queues
  // nothing and does not hold up the others.
  for (int i = 0; i < 3; ++i) {
    auto frame = rig.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->window_id, 11u);
    EXPECT_EQ(frame->width, 4u);
    EXPECT_EQ(frame->height, 2u);
    EXPECT_EQ(frame->rgba, PixelBuffer(32, 11));
  }
  rig.queue.receiver.close();
  ASSERT_TRUE(rig.finished());
  rig.done.get();
  EXPECT_EQ(events.count("WARN Frame channel closed, stopping capture"), 1u);
  EXPECT_GE(
      events.count(
          "DEBUG Capture failed for window 12 (attempt 1): Failed to capture window (permission denied?)"),
      1u);
}

TEST(CaptureTask, EmptyListIdlesAndStopEndsTheTaskPromptly) {
  CaptureTaskRig rig;
  std::atomic<int> captures{0};
  rig.start([&](std::uint32_t id) {
    ++captures;
    return solid_image(id);
  });
  // The condition is never met, so this steps the task for the whole 50 ms.
  rig.runtime.step_until([] { return false; }, 50ms);
  EXPECT_EQ(captures.load(), 0);
  EXPECT_EQ(rig.queue.queue->size(), 0u);
  rig.control->stop();
  EXPECT_TRUE(rig.finished()) << "the 100 ms idle sleep is cut short";
}

// Scripted outcomes per window number; records every capture and every retained list.
struct ScriptedSession final : CaptureSession {
  // Shared with the test, because the session itself is moved into the task and could not be read
  // afterwards.
  struct Log {
    std::mutex mutex;
    std::vector<std::uint32_t> captured;
    std::vector<std::vector<std::uint64_t>> retained;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  // Set these two before the session is handed over. A lost display takes precedence over a
  // destroyed window.
  std::set<std::uint32_t> destroyed;
  bool display_lost = false;

  CaptureAttempt capture(std::uint32_t id) override {
    std::lock_guard lock(log->mutex);
    // Noted before the outcome is chosen, so failed attempts are counted as well.
    log->captured.push_back(id);
    if (display_lost)
      return {make_error("Failed to capture window (permission denied?)"), CaptureLoss::display_lost};
    if (destroyed.contains(id))
      return {make_error("Failed to capture window (permission denied?)"), CaptureLoss::window_destroyed};
    return {solid_image(id)};
  }
  // Something was always drawn, so no `unchanged` frames mix with the pictures these tests count.
  bool changed_since_last_capture(std::uint32_t) override { return true; }
  void retain(std::span<const std::uint64_t> shared) override {
    std::lock_guard lock(log->mutex);
    log->retained.emplace_back(shared.begin(), shared.end());
  }
};

TEST(CaptureTask, ADestroyedWindowLeavesTheListAndIsNotCapturedAgainUntilAddedAnew) {
  EventRecorder events;
  CaptureTaskRig rig;
  rig.windows->ids = {11, 12, 13};
  auto session = std::make_unique<ScriptedSession>();
  session->destroyed = {12};
  auto log = session->log;
  rig.start(std::move(session));

  // Frames of 11 and 13 keep coming; 12 was tried once and is gone from the shared list.
  std::vector<std::uint64_t> framed;
  for (int i = 0; i < 6; ++i) {
    auto frame = rig.next();
    ASSERT_TRUE(frame);
    framed.push_back(frame->window_id);
  }
  EXPECT_EQ(framed, (std::vector<std::uint64_t>{11, 13, 11, 13, 11, 13}));
  EXPECT_EQ(rig.listed(), (std::vector<std::uint64_t>{11, 13}));
  {
    // Held for this block only: finished() below steps the task, whose session takes the same
    // mutex.
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(std::count(log->captured.begin(), log->captured.end(), 12u), 1);
    // Stops the test here if there are fewer, as the next two lines index the first two lists.
    ASSERT_GE(log->retained.size(), 2u);
    EXPECT_EQ(log->retained[0], (std::vector<std::uint64_t>{11, 12, 13}));
    EXPECT_EQ(log->retained[1], (std::vector<std::uint64_t>{11, 13})) << "forgotten at once";
  }
  EXPECT_EQ(events.count("INFO Window 12 was closed, removed from capture (now 2 windows)"), 1u);
  EXPECT_EQ(events.count_prefix("DEBUG Capture failed for window 12"), 0u) << "a closed window is no failure";
  EXPECT_EQ(events.count_prefix("WARN"), 0u);

  rig.queue.receiver.close();
  EXPECT_TRUE(rig.finished());
}

TEST(CaptureTask, ALostDisplayIsReportedOnceAndCaptureStops) {
  EventRecorder events;
  CaptureTaskRig rig;
  rig.windows->ids = {11, 12};
  auto session = std::make_unique<ScriptedSession>();
  session->display_lost = true;
  auto log = session->log;
  rig.start(std::move(session));
  ASSERT_TRUE(rig.finished()) << "the task ends by itself";
  rig.done.get();
  // Compared as the whole log: a lost display must not also be logged as a failed capture of
  // window 11.
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{"ERROR Lost the connection to the display, stopping capture"}));
  // The task has ended, so stepping the runtime in listed() cannot reach the session and wait on
  // this lock.
  std::lock_guard lock(log->mutex);
  // Window 12 was not even tried: the loss ends the pass at once.
  EXPECT_EQ(log->captured, (std::vector<std::uint32_t>{11}));
  EXPECT_EQ(rig.listed(), (std::vector<std::uint64_t>{11, 12})) << "the shared list is the user's";
}

// The statistics line every 30 passes, with a clock that moves only when window 1 is captured: its rate
// is one capture of window 1 per step.
TEST(CaptureTask, StatisticsLinesReadAsPlainDecimals) {
  // The rate is one second divided by `step`: 33,557,047 ns gives 29.8 and 3,333,333,333 ns gives
  // 0.3, each to one decimal.
  struct Case {
    std::chrono::nanoseconds step;
    std::vector<std::uint64_t> windows;  // window 2 never captures
    std::string line;
  };
  const Case cases[] = {
      {33'557'047ns, {1}, "DEBUG Capture FPS: 29.8 (1 windows)"},
      {33'333'333ns, {1, 3}, "DEBUG Capture FPS: 30.0 (2 windows)"},
      {6'944'444ns, {1}, "DEBUG Capture FPS: 144.0 (1 windows)"},
      {3'333'333'333ns, {1}, "DEBUG Capture FPS: 0.3 (1 windows)"},
      {33'557'047ns, {1, 2}, "DEBUG Capture FPS: 29.8 (1/2 windows active, 1 failed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EventRecorder events;
    CaptureTaskRig rig;
    rig.windows->ids = c.windows;
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    rig.start(capture_session_over([now, step = c.step](std::uint32_t id) -> Result<RgbaImage> {
                if (id == 2) return make_error("Failed to capture window (permission denied?)");
                // Window 3 leaves the clock alone, so a pass over windows 1 and 3 still lasts a
                // single step and reads 30.0.
                if (id == 1) *now += step.count();
                return solid_image(id);
              }),
              [now] { return t0 + std::chrono::nanoseconds(now->load()); });
    // A window that never captures is given up after about 76 s of this clock.
    for (int frames = 0; frames < 10'000 && !events.has(c.line); ++frames) ASSERT_TRUE(rig.next());
    const auto lines = events.matching("DEBUG Capture FPS");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(events.has(c.line)) << "last: " << lines.back();
    rig.queue.receiver.close();
    EXPECT_TRUE(rig.finished());
  }
}

// Nothing drawn: no capture, an `unchanged` frame per pass; a drawing or the keep-alive brings a capture
// back, and so does a failed capture (there is no picture to keep).
TEST(CaptureTask, AWindowNothingWasDrawnInIsCapturedOnlyForTheKeepAlive) {
  CaptureTaskRig rig;
  rig.windows->ids = {7};
  // Stands still unless the test moves it, so neither the keep-alive nor a back-off can run out by
  // itself.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  auto drawn = std::make_shared<std::atomic<bool>>(false);
  auto fail_next = std::make_shared<std::atomic<bool>>(false);
  auto captures = std::make_shared<std::atomic<int>>(0);
  rig.start(capture_session_over(
                [=](std::uint32_t id) -> Result<RgbaImage> {
                  ++*captures;
                  // Reading the flag clears it: one capture fails and the next one works again.
                  // `drawn` is used up the same way by the first question about it.
                  if (fail_next->exchange(false)) return make_error("Failed to copy image data");
                  return solid_image(id);
                },
                [=](std::uint32_t) { return drawn->exchange(false); }),
            [now] { return t0 + std::chrono::nanoseconds(now->load()); });

  // What the next frames are: 'P' a picture, 'u' unchanged. The task runs ahead by a queue's worth.
  const auto next_kinds = [&](int count) {
    std::string kinds;
    for (int i = 0; i < count; ++i) {
      auto frame = rig.next();
      // The "?" matches no expected string, so a missing frame fails the check that asked for it.
      if (!frame) return kinds + "?";
      EXPECT_EQ(frame->window_id, 7u);
      EXPECT_EQ(frame->unchanged, frame->rgba.empty());
      kinds += frame->unchanged ? 'u' : 'P';
    }
    return kinds;
  };
  // After a change of state: what was queued before it, then a picture, then only unchanged frames.
  const auto picture_then_unchanged = [&] {
    // Up to five unchanged frames may come first, the four the queue holds and one the task was
    // already sending, so the picture is at index 5 at the latest. Twelve frames leave at least
    // six after it, which must all be unchanged: one picture, not two.
    const std::string kinds = next_kinds(12);
    const auto picture = kinds.find('P');
    return picture != std::string::npos && picture <= 5 &&
           kinds.find_first_not_of('u', picture + 1) == std::string::npos;
  };
  EXPECT_EQ(next_kinds(4), "Puuu") << "the first pass always captures";
  EXPECT_EQ(captures->load(), 1);

  *drawn = true;
  EXPECT_TRUE(picture_then_unchanged()) << "drawn in";
  EXPECT_EQ(captures->load(), 2);

  *now += std::chrono::nanoseconds(999ms).count();
  // Both pictures so far were taken with the clock at 0, so 999 ms is just short of the
  // keep-alive.
  EXPECT_EQ(next_kinds(12), std::string(12, 'u'));
  *now += std::chrono::nanoseconds(1ms).count();
  EXPECT_TRUE(picture_then_unchanged()) << "one second after the last picture";
  EXPECT_EQ(captures->load(), 3);

  // A capture that fails leaves no picture to keep: the window is captured again after the back-off,
  // although nothing more was drawn and the keep-alive is far.
  *fail_next = true;
  *drawn = true;
  // Each frame read makes room for the task to run on towards the failing capture; the loop ends
  // once that capture is counted.
  for (int i = 0; i < 12 && captures->load() < 4; ++i) next_kinds(1);
  ASSERT_EQ(captures->load(), 4);
  *now += std::chrono::nanoseconds(300ms).count();
  // 300 ms is past the first back-off of 200 ms and well short of the 1 s keep-alive, so only the
  // failure can explain this capture.
  EXPECT_TRUE(picture_then_unchanged()) << "after a failed capture";
  EXPECT_EQ(captures->load(), 5);

  rig.queue.receiver.close();
  EXPECT_TRUE(rig.finished());
}

}  // namespace
}  // namespace velarin::host
