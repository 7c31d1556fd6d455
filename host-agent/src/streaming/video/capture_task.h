#pragma once
// The capture task: every pass grabs each listed window (unless it is backing off or given up)
// and queues the images for the frame distributor, then sleeps for the rest of the frame interval.

#include "capture/capture_session.h"
#include "capture/rgba_image.h"
#include "concurrency/async_shared_mutex.h"
#include "concurrency/queues.h"
#include "streaming/video/capture_backoff.h"
#include "streaming/video/captured_frame.h"
#include "velarin/shared/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace velarin::host {

// The capture-window list, shared between the manager's operations and the capture tasks.
struct CaptureWindowList {
  AsyncSharedMutex mutex;
  std::vector<std::uint64_t> ids;
};

// The per-window bookkeeping of one capture task, pass by pass.
class CaptureSchedule {
 public:
  using Clock = CaptureFailureState::Clock;
  static constexpr std::uint32_t kGiveUpAfter = 20;

  // Forgets windows that left the list, so one that comes back starts clean.
  void retain(const std::vector<std::uint64_t>& listed);
  // False while the window backs off or after it was given up (logged once).
  bool should_capture(std::uint64_t window_id, Clock::time_point now);
  void on_success(std::uint64_t window_id);
  void on_failure(std::uint64_t window_id, std::string_view error, Clock::time_point now);
  // Windows past 19 consecutive failures.
  std::size_t failed_windows() const;
  const CaptureFailureState* record(std::uint64_t window_id) const;

 private:
  std::map<std::uint64_t, CaptureFailureState> failures_;
  std::set<std::uint64_t> unavailable_;
};

// Lets the manager end a capture task early: set the flag, then cancel the sleep on the task's strand.
struct CaptureControl : std::enable_shared_from_this<CaptureControl> {
  explicit CaptureControl(boost::asio::any_io_executor strand) : strand(strand), timer(strand) {}
  void stop();

  boost::asio::any_io_executor strand;
  boost::asio::steady_timer timer;  // touched only on the strand
  std::atomic<bool> stopping{false};
};

struct CaptureTaskParams {
  std::chrono::nanoseconds frame_interval{33'333'333};
  // A window nothing is drawn in is captured again after this long anyway.
  std::chrono::nanoseconds keep_alive{1'000'000'000};
  std::shared_ptr<CaptureWindowList> windows;
  QueueSender<CapturedFrame> frames;
  // Owned by the task: what it keeps of the windows goes with it.
  std::unique_ptr<CaptureSession> source;
  std::function<CaptureSchedule::Clock::time_point()> clock;
  std::shared_ptr<CaptureControl> control;
};

// Runs on control->strand until the frame queue closes, control->stop() or the display is lost. A
// window that is destroyed leaves the list for good; only a user adds windows. A window nothing was
// drawn in since its last capture is not captured again (until keep_alive has passed): the pass
// queues an `unchanged` frame for it instead.
boost::asio::awaitable<void> run_capture_task(CaptureTaskParams params);

}  // namespace velarin::host
