#pragma once
// The real JPEG encoder as a test sees it: the whole frames asked of it and at what quality, and the
// calls it fails when the test says so. Header-only: for suites that link the streaming module.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "streaming/video/frame_encoder.h"

namespace velarin::host::testing {

// Shared between the test and the encoder it handed over.
struct EncoderCues {
  std::atomic<int> calls{0};     // whole frames asked for
  std::atomic<int> failures{0};  // the next calls that fail
  std::mutex mutex;
  std::vector<int> qualities;  // asked for, in order (under mutex)
};

class ObservedEncoder final : public FrameEncoder {
 public:
  explicit ObservedEncoder(std::shared_ptr<EncoderCues> cues) : cues_(std::move(cues)) {}
  Result<std::span<const std::uint8_t>> compress_frame(const CapturedFrame& frame, std::uint8_t quality,
                                                       JpegCoding coding) override {
    ++cues_->calls;
    {
      std::lock_guard lock(cues_->mutex);
      cues_->qualities.push_back(quality);
    }
    if (cues_->failures > 0) {
      --cues_->failures;
      return make_error("injected encoder failure");
    }
    return real_->compress_frame(frame, quality, coding);
  }
  Result<std::span<const std::uint8_t>> compress_region(const CapturedFrame& frame, const PixelRect& region,
                                                        std::uint8_t quality, JpegCoding coding) override {
    return real_->compress_region(frame, region, quality, coding);
  }

 private:
  std::shared_ptr<EncoderCues> cues_;
  std::unique_ptr<FrameEncoder> real_ = make_jpeg_encoder();
};

}  // namespace velarin::host::testing
