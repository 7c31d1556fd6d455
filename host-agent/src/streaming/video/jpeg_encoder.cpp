#include "streaming/video/frame_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace velarin::host {

namespace {

struct HandleCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct BufferFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

class TurboJpegEncoder final : public FrameEncoder {
 public:
  Result<std::span<const std::uint8_t>> compress_frame(const CapturedFrame& frame, std::uint8_t quality,
                                                       JpegScans scans) override {
    return compress(frame, {0, 0, frame.width, frame.height}, quality, scans);
  }

  Result<std::span<const std::uint8_t>> compress_region(const CapturedFrame& frame, const PixelRect& region,
                                                        std::uint8_t quality, JpegScans scans) override {
    if (region.width == 0 || region.height == 0 || std::uint64_t{region.x} + region.width > frame.width ||
        std::uint64_t{region.y} + region.height > frame.height) {
      return make_error("Region outside the frame");
    }
    return compress(frame, region, quality, scans);
  }

 private:
  Result<std::span<const std::uint8_t>> compress(const CapturedFrame& frame, const PixelRect& part,
                                                 std::uint8_t quality, JpegScans scans) {
    const std::uint64_t needed = std::uint64_t{frame.width} * frame.height * 4;  // cannot overflow 64 bits
    if (needed > frame.rgba.size() || frame.width > std::numeric_limits<int>::max() / 4 ||
        frame.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
      return make_error("Failed to create image buffer");
    }
    // A compressor that made a progressive JPEG keeps making them, flag or no flag: one of each.
    auto& handle = handles_[scans == JpegScans::progressive ? 1 : 0];
    if (!handle) {
      handle.reset(tjInitCompress());
      if (!handle) return make_error(tjGetErrorStr2(nullptr));
    }
    const int width = static_cast<int>(part.width);
    const int height = static_cast<int>(part.height);
    // Sized for the worst case up front, so the encoder never reallocates behind our back.
    const unsigned long worst_case = tjBufSize(width, height, TJSAMP_420);
    if (worst_case == static_cast<unsigned long>(-1)) return make_error(tjGetErrorStr2(handle.get()));
    if (worst_case > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
      return make_error("Failed to allocate JPEG buffer");
    }
    if (worst_case > capacity_) {
      buffer_.reset();
      buffer_.reset(tjAlloc(static_cast<int>(worst_case)));
      capacity_ = buffer_ ? worst_case : 0;
      if (!buffer_) return make_error("Failed to allocate JPEG buffer");
    }
    unsigned char* out = buffer_.get();
    unsigned long size = capacity_;
    // RGBX reads the 4-byte pixels in place and ignores the fourth byte: no RGB copy is made. A part
    // is read where it lies, rows a whole frame's width apart.
    const std::size_t pitch = std::size_t{frame.width} * 4;
    const unsigned char* first = frame.rgba.data() + std::size_t{part.y} * pitch + std::size_t{part.x} * 4;
    const int flags = TJFLAG_NOREALLOC | (scans == JpegScans::progressive ? TJFLAG_PROGRESSIVE : 0);
    const int rc = tjCompress2(handle.get(), first, width, static_cast<int>(pitch), height, TJPF_RGBX, &out,
                               &size, TJSAMP_420, std::clamp<int>(quality, 1, 100), flags);
    if (rc != 0) return make_error(tjGetErrorStr2(handle.get()));
    return std::span<const std::uint8_t>(out, size);
  }

  std::array<std::unique_ptr<void, HandleCloser>, 2> handles_;  // baseline, progressive
  std::unique_ptr<unsigned char, BufferFree> buffer_;
  unsigned long capacity_ = 0;
};

}  // namespace

std::unique_ptr<FrameEncoder> make_jpeg_encoder() {
  return std::make_unique<TurboJpegEncoder>();
}

}  // namespace velarin::host
