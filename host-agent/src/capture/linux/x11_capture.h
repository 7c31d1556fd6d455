#pragma once
// Window pictures through the Composite extension: each captured window is redirected off screen, so
// its own pixmap holds its contents whether covered, partly off screen or minimized (then its last
// frame). Per-window state (named pixmap, shared-memory image) is kept between calls and renewed on
// size change or re-map; it is let go (and the window unredirected) when the window is destroyed, no
// longer shared, or the capturer goes. A destroyed window is remembered as
// such: the server hands its number out again, and the next window under it is another program's.
// The Damage extension tells which captured windows were drawn in since their last capture, and where.

#include <velarin/shared/result.h>

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "capture/capture_session.h"
#include "capture/pixel_pool.h"
#include "capture/rgba_image.h"
#include "display_access/linux/x11_connection.h"

namespace velarin::host::x11 {

class WindowCapturer {
 public:
  // The connection must outlive the capturer and be used by nobody else. With a pool, pictures are
  // converted into buffers taken from it.
  explicit WindowCapturer(Connection& connection, std::shared_ptr<PixelPool> pool = {});
  ~WindowCapturer();
  WindowCapturer(const WindowCapturer&) = delete;
  WindowCapturer& operator=(const WindowCapturer&) = delete;

  CaptureAttempt capture(std::uint32_t window_number);
  // True unless the window was captured before and nothing was drawn in it since (as far as the
  // server's damage reports tell; without the extension, always true).
  bool changed_since_last_capture(std::uint32_t window_number);
  // Lets the number be captured again (for callers that do not keep track of destroyed windows).
  void forget_destroyed(std::uint32_t window_number) { destroyed_.erase(window_number); }
  // Lets go of every window not in `shared`, and forgets destroyed ones that are not in it.
  void retain(std::span<const std::uint64_t> shared);

  std::size_t cached_windows() const { return windows_.size(); }

  struct Entry;

 private:
  void process_events();
  void drop(XId window, bool unredirect);
  void mark_destroyed(XId window);

  Connection& connection_;
  std::shared_ptr<PixelPool> pool_;
  bool shm_usable_;
  int damage_event_base_ = -1;  // -1: the server has no Damage extension
  bool fixes_usable_ = false;   // where damage was is read through a region of the XFixes extension
  std::unordered_map<XId, std::unique_ptr<Entry>> windows_;
  std::unordered_set<XId> destroyed_;
};

}  // namespace velarin::host::x11
