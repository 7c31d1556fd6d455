/*
 * Wraps two plain functions, one that takes a picture and one that tells whether a window changed,
 * as a CaptureSession. Calls are passed straight on and no state is kept per window.
 */
#include "capture/capture_session.h"

namespace velarin::host {
namespace {

class FunctionCaptureSession final : public CaptureSession {
 public:
  FunctionCaptureSession(std::function<Result<RgbaImage>(std::uint32_t)> capture,
                         std::function<bool(std::uint32_t)> changed)
      : capture_(std::move(capture)), changed_(std::move(changed)) {}
  CaptureAttempt capture(std::uint32_t window_number) override { return {capture_(window_number)}; }
  bool changed_since_last_capture(std::uint32_t window_number) override {
    // Without a change function each window counts as changed, so a caller never skips a picture
    // on a guess.
    return !changed_ || changed_(window_number);
  }
  // Nothing is stored per window, so there is nothing to release.
  void retain(std::span<const std::uint64_t>) override {}

 private:
  std::function<Result<RgbaImage>(std::uint32_t)> capture_;
  std::function<bool(std::uint32_t)> changed_;
};

}  // namespace

std::unique_ptr<CaptureSession> capture_session_over(
    std::function<Result<RgbaImage>(std::uint32_t window_number)> capture,
    std::function<bool(std::uint32_t window_number)> changed) {
  return std::make_unique<FunctionCaptureSession>(std::move(capture), std::move(changed));
}

}  // namespace velarin::host
