/*
 * Captures the listed windows pass after pass and sends the results into the frame channel. Each
 * pass copies the shared list, drops what is remembered of windows no longer on it, then asks the
 * schedule which of the rest are due. Capture results feed back into the schedule, which holds
 * failing windows off and finally gives up on them. The task ends when it is told to stop, the
 * channel closes or the display is lost.
 */
#include "streaming/video/capture_task.h"

#include "streaming/streaming_log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace velarin::host {

namespace asio = boost::asio;

// Once a pass has run without a window, its number starts with a clean record if it is listed
// again.
void CaptureSchedule::retain(const std::vector<std::uint64_t>& listed) {
  const auto is_listed = [&](std::uint64_t id) {
    return std::find(listed.begin(), listed.end(), id) != listed.end();
  };
  std::erase_if(failures_, [&](const auto& entry) { return !is_listed(entry.first); });
  std::erase_if(unavailable_, [&](std::uint64_t id) { return !is_listed(id); });
}

// A window at the failure limit is refused even after its backoff has run out, and since it is
// then not captured, only leaving the list clears its record.
bool CaptureSchedule::should_capture(std::uint64_t window_id, Clock::time_point now) {
  auto found = failures_.find(window_id);
  if (found == failures_.end()) return true;
  if (found->second.in_backoff(now)) return false;
  if (found->second.consecutive_failures >= kGiveUpAfter) {
    // The insert succeeds only the first time, so the warning is not repeated on every pass.
    if (unavailable_.insert(window_id).second) {
      streaming_log.warn("Window {} appears to be permanently unavailable, skipping", window_id);
    }
    return false;
  }
  return true;
}

void CaptureSchedule::on_success(std::uint64_t window_id) {
  auto found = failures_.find(window_id);
  if (found == failures_.end()) return;
  // The count must be read before record_success sets it to zero; the entry itself stays in the
  // map.
  if (found->second.consecutive_failures > 0) {
    streaming_log.info("Window {} capture recovered", window_id);
    unavailable_.erase(window_id);
  }
  found->second.record_success();
}

void CaptureSchedule::on_failure(std::uint64_t window_id, std::string_view error, Clock::time_point now) {
  CaptureFailureState& state = failures_[window_id];
  state.record_failure(now);
  streaming_log.debug("Capture failed for window {} (attempt {}): {}", window_id, state.consecutive_failures,
                      error);
}

std::size_t CaptureSchedule::failed_windows() const {
  return static_cast<std::size_t>(std::count_if(failures_.begin(), failures_.end(), [](const auto& entry) {
    return entry.second.consecutive_failures > kGiveUpAfter - 1;
  }));
}

// Null when no failure is on record; otherwise the pointer leads into the schedule's own entry,
// which retain may erase.
const CaptureFailureState* CaptureSchedule::record(std::uint64_t window_id) const {
  auto found = failures_.find(window_id);
  return found == failures_.end() ? nullptr : &found->second;
}

void CaptureControl::stop() {
  // The flag goes up before the cancel is posted, so a sleep ended by that cancel finds it set.
  // The captured shared pointer keeps the control alive until the posted function has run.
  stopping = true;
  asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
}

namespace {

// Takes a destroyed window out of the shared list and the session's memory of it. From then on its
// number is only captured again if someone adds it anew.
asio::awaitable<void> forget_destroyed(CaptureTaskParams& params, std::uint64_t window_id) {
  AsyncLockGuard guard = co_await write_lock(params.windows->mutex);
  std::erase(params.windows->ids, window_id);
  streaming_log.info("Window {} was closed, removed from capture (now {} windows)", window_id,
                     params.windows->ids.size());
  params.source->retain(params.windows->ids);
}

// Sleeps on the control's timer; returns false when the task was told to stop.
asio::awaitable<bool> sleep_for(CaptureControl& control, std::chrono::nanoseconds duration) {
  if (control.stopping) co_return false;
  control.timer.expires_after(duration);
  // as_tuple makes a cancelled wait return an error value instead of throwing; the value is
  // ignored because the flag alone decides whether to go on.
  co_await control.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !control.stopping;
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine's frame, where the
// reference to the control stays valid across every suspension.
asio::awaitable<void> run_capture_task(CaptureTaskParams params) {
  using namespace std::chrono_literals;
  CaptureControl& control = *params.control;
  CaptureSchedule schedule;
  std::uint64_t passes = 0;
  auto period_start = params.clock();
  std::vector<std::uint64_t> listed;  // this pass's windows; keeps its capacity across passes
  // When each listed window last gave a picture; a window without one is captured whatever it reports.
  std::map<std::uint64_t, CaptureSchedule::Clock::time_point> last_pictures;

  for (;;) {
    if (control.stopping) co_return;
    if (params.frames.is_closed()) {
      streaming_log.warn("Frame channel closed, stopping capture");
      co_return;
    }
    const auto pass_start = params.clock();
    {
      // The lock covers only the copy. Captures and sends run without it, and forget_destroyed can
      // take the write lock and change the shared list while the loop below walks the copy.
      AsyncLockGuard guard = co_await read_lock(params.windows->mutex);
      listed.assign(params.windows->ids.begin(), params.windows->ids.end());
    }
    if (listed.empty()) {
      if (!co_await sleep_for(control, 100ms)) co_return;
      continue;
    }
    schedule.retain(listed);
    params.source->retain(listed);
    std::erase_if(last_pictures, [&](const auto& entry) {
      return std::find(listed.begin(), listed.end(), entry.first) == listed.end();
    });

    std::size_t delivered = 0;
    for (std::uint64_t window_id : listed) {
      if (!schedule.should_capture(window_id, params.clock())) continue;
      const auto window_number = static_cast<std::uint32_t>(window_id);
      // An unchanged window sends only a marker, and its last picture time is not renewed, so a
      // real capture still comes round. With a keep-alive of 1000 ms, a picture 400 ms old may be
      // skipped, but one 1000 ms old is captured whatever the source reports.
      if (auto last = last_pictures.find(window_id);
          last != last_pictures.end() && params.clock() - last->second < params.keep_alive &&
          !params.source->changed_since_last_capture(window_number)) {
        CapturedFrame unchanged;
        unchanged.window_id = window_id;
        unchanged.unchanged = true;
        if (!co_await params.frames.send(std::move(unchanged))) {
          streaming_log.warn("Frame channel closed, stopping capture");
          co_return;
        }
        continue;
      }
      CaptureAttempt attempt = params.source->capture(window_number);
      // No window can be captured without the display, so this ends the whole task rather than
      // counting as one window's failure.
      if (attempt.loss == CaptureLoss::display_lost) {
        streaming_log.error("Lost the connection to the display, stopping capture");
        co_return;
      }
      if (attempt.loss == CaptureLoss::window_destroyed) {
        last_pictures.erase(window_id);
        co_await forget_destroyed(params, window_id);
        continue;
      }
      Result<RgbaImage>& image = attempt.image;
      if (!image) {
        // Without a last picture the next permitted attempt must really capture, and cannot be
        // passed off as unchanged.
        last_pictures.erase(window_id);
        schedule.on_failure(window_id, image.message(), params.clock());
        continue;
      }
      schedule.on_success(window_id);
      last_pictures[window_id] = params.clock();
      CapturedFrame frame{std::move(image->pixels),   window_id,     image->width, image->height, false,
                          std::move(attempt.changed), image->picture};
      if (!co_await params.frames.send(std::move(frame))) {
        streaming_log.warn("Frame channel closed, stopping capture");
        co_return;
      }
      // Counts full pictures only, not unchanged markers.
      ++delivered;
    }

    ++passes;
    if (passes % 30 == 0) {
      const auto now = params.clock();
      const double seconds = std::chrono::duration<double>(now - period_start).count();
      // Passes per second, not frames: 30 passes in 1.5 seconds give 20.0. Time spent waiting on
      // an empty list lengthens the period without adding passes.
      const double rate = seconds > 0 ? 30.0 / seconds : 0.0;
      const std::size_t failed = schedule.failed_windows();
      if (failed == 0) {
        streaming_log.debug("Capture FPS: {:.1f} ({} windows)", rate, listed.size());
      } else {
        streaming_log.debug("Capture FPS: {:.1f} ({}/{} windows active, {} failed)", rate, delivered,
                            listed.size(), failed);
      }
      period_start = now;
    }

    // The pass's own time comes off the interval: 20 ms of work in a 33 ms interval leaves 13 ms
    // of sleep. A pass that overruns is followed at once by the next, which checks the stop flag
    // first.
    const auto spent = params.clock() - pass_start;
    if (spent < params.frame_interval) {
      if (!co_await sleep_for(control, params.frame_interval - spent)) co_return;
    }
  }
}

}  // namespace velarin::host
