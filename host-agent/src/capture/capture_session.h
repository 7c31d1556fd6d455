#pragma once
// A capture loop's own hold on the window system. Unlike a one-off capture_window(), it watches the
// windows it captures: it tells a window that was destroyed (whose number the system may later give
// to another program's window) from one that merely cannot be captured for now.

#include <velarin/shared/result.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture/changed_regions.h"
#include "capture/pixel_pool.h"
#include "capture/rgba_image.h"

namespace velarin::host {

// What became of a window that could not be captured.
enum class CaptureLoss {
  none,              // may pass: not shown yet, minimized before its first picture, a passing error
  window_destroyed,  // gone for good: its number must not be captured again on its own account
  display_lost,      // the window system went away: this session captures nothing any more
};

struct CaptureAttempt {
  Result<RgbaImage> image;
  CaptureLoss loss = CaptureLoss::none;
  // With a picture: what changed since this session's previous picture of the window, on the coarse
  // grid (coarse_regions). Absent when all of it counts as changed: the first picture, the first after
  // a resize, a re-map or a failed capture, or whenever the platform cannot tell.
  std::optional<std::vector<PixelRect>> changed = std::nullopt;
};

class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  // Errors carry the texts of capture_window(). Once a window was reported destroyed, every later
  // attempt on its number reports it again.
  virtual CaptureAttempt capture(std::uint32_t window_number) = 0;
  // Whether anything may have been drawn in the window since this session last captured it: true
  // before its first capture, after a resize or re-map, and whenever the platform cannot tell.
  virtual bool changed_since_last_capture(std::uint32_t window_number) = 0;
  // Lets go of what it keeps for windows not in `shared` (on X: the redirection, a pixmap and a
  // shared-memory image the size of the window), so a number that leaves the shared set and is chosen
  // again later starts afresh. Going, the session lets go of everything.
  virtual void retain(std::span<const std::uint64_t> shared) = 0;
};

// The platform's session, with a connection of its own (opened on first use). With a pool, pictures
// are converted into buffers taken from it.
std::unique_ptr<CaptureSession> open_capture_session(std::shared_ptr<PixelPool> pool = {});

// A session over a plain capture call, which never reports a loss (for tests and benchmarks). Without
// `changed`, every window counts as changed at every pass.
std::unique_ptr<CaptureSession> capture_session_over(
    std::function<Result<RgbaImage>(std::uint32_t window_number)> capture,
    std::function<bool(std::uint32_t window_number)> changed = {});

}  // namespace velarin::host
