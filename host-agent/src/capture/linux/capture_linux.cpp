// The capture module on X11. Enumeration and bounds share one connection, one-off captures have their
// own, each behind its own lock, so the capture task and the shell can call at the same time from any
// thread; every capture session has a connection of its own. A shared connection whose server went
// away is replaced on the next call.

#include <mutex>

#include "capture/capture.h"
#include "capture/capture_session.h"
#include "capture/linux/x11_capture.h"
#include "capture/linux/x11_windows.h"
#include "capture/window_rules.h"

namespace velarin::host {
namespace {

struct QueryConnection {
  std::mutex mutex;
  std::unique_ptr<x11::Connection> connection;  // guarded by mutex

  x11::Connection* get() {
    if (connection && connection->lost()) connection.reset();
    if (!connection) connection = x11::Connection::open();
    return connection.get();
  }
};

struct CaptureConnection {
  std::mutex mutex;
  std::unique_ptr<x11::Connection> connection;    // guarded by mutex
  std::unique_ptr<x11::WindowCapturer> capturer;  // guarded by mutex; uses connection

  x11::WindowCapturer* get() {
    if (connection && connection->lost()) {
      capturer.reset();
      connection.reset();
    }
    if (!connection) {
      connection = x11::Connection::open();
      if (!connection) return nullptr;
      capturer = std::make_unique<x11::WindowCapturer>(*connection);
    }
    return capturer.get();
  }
};

// Opens its connection on first use (a display that is not there yet may come) but never replaces one
// that died: the windows it watched are gone with their server.
class X11CaptureSession final : public CaptureSession {
 public:
  explicit X11CaptureSession(std::shared_ptr<PixelPool> pool) : pool_(std::move(pool)) {}
  CaptureAttempt capture(std::uint32_t window_number) override {
    if (!lost_ && !connection_) {
      connection_ = x11::Connection::open();
      if (!connection_) return {make_error(kCaptureError)};
      capturer_ = std::make_unique<x11::WindowCapturer>(*connection_, pool_);
    }
    if (!lost_) {
      CaptureAttempt attempt = capturer_->capture(window_number);
      if (!connection_->lost()) return attempt;
      lost_ = true;
    }
    return {make_error(kCaptureError), CaptureLoss::display_lost};
  }
  bool changed_since_last_capture(std::uint32_t window_number) override {
    // Without a live connection, a capture attempt is what tells what became of the display.
    if (lost_ || !capturer_ || connection_->lost()) return true;
    return capturer_->changed_since_last_capture(window_number);
  }
  void retain(std::span<const std::uint64_t> shared) override {
    if (capturer_ && !lost_) capturer_->retain(shared);
  }

 private:
  static constexpr const char* kCaptureError = "Failed to capture window (permission denied?)";
  std::shared_ptr<PixelPool> pool_;
  bool lost_ = false;
  std::unique_ptr<x11::Connection> connection_;
  std::unique_ptr<x11::WindowCapturer> capturer_;  // uses connection_, so declared after it
};

QueryConnection& query_connection() {
  static QueryConnection instance;
  return instance;
}

CaptureConnection& capture_connection() {
  static CaptureConnection instance;
  return instance;
}

}  // namespace

Result<std::vector<WindowInfo>> enumerate_windows() {
  auto& q = query_connection();
  std::lock_guard lock(q.mutex);
  x11::Connection* c = q.get();
  if (!c) return make_error("Failed to get window list");
  auto descriptions = x11::describe_windows(*c);
  if (!descriptions) return descriptions.error();
  return select_shareable(*descriptions);
}

Result<RgbaImage> capture_window(std::uint32_t window_number) {
  auto& cc = capture_connection();
  std::lock_guard lock(cc.mutex);
  x11::WindowCapturer* capturer = cc.get();
  if (!capturer) return make_error("Failed to capture window (permission denied?)");
  // A one-off caller keeps no record of destroyed windows: a number is whatever window has it now,
  // which may be a new one that the news of the old one's end came just before.
  CaptureAttempt attempt = capturer->capture(window_number);
  if (attempt.loss == CaptureLoss::window_destroyed) {
    capturer->forget_destroyed(window_number);
    attempt = capturer->capture(window_number);
    if (attempt.loss == CaptureLoss::window_destroyed) capturer->forget_destroyed(window_number);
  }
  return std::move(attempt.image);
}

std::unique_ptr<CaptureSession> open_capture_session(std::shared_ptr<PixelPool> pool) {
  return std::make_unique<X11CaptureSession>(std::move(pool));
}

Result<WindowBounds> get_window_bounds(std::uint64_t window_id) {
  auto& q = query_connection();
  std::lock_guard lock(q.mutex);
  x11::Connection* c = q.get();
  if (!c) return make_error("Failed to get window list");
  return x11::describe_window_bounds(*c, window_id);
}

}  // namespace velarin::host
