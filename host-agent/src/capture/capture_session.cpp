#include "capture/capture_session.h"

namespace velarin::host {
namespace {

class FunctionCaptureSession final : public CaptureSession {
 public:
  explicit FunctionCaptureSession(std::function<Result<RgbaImage>(std::uint32_t)> capture)
      : capture_(std::move(capture)) {}
  CaptureAttempt capture(std::uint32_t window_number) override { return {capture_(window_number)}; }
  void retain(std::span<const std::uint64_t>) override {}

 private:
  std::function<Result<RgbaImage>(std::uint32_t)> capture_;
};

}  // namespace

std::unique_ptr<CaptureSession> capture_session_over(
    std::function<Result<RgbaImage>(std::uint32_t window_number)> capture) {
  return std::make_unique<FunctionCaptureSession>(std::move(capture));
}

}  // namespace velarin::host
