/*
 * Encodes a captured frame, or one rectangle of it, to JPEG in an output buffer kept between
 * calls. Both public calls end in one private routine, which checks the pixel count, grows the
 * buffer if needed and passes the pixels to the fitted compressor or to TurboJPEG. The returned
 * span points into that buffer, which the next call overwrites or replaces. Nothing here locks, so
 * calls on one encoder must not overlap.
 */
#include "streaming/video/fitted_jpeg.h"
#include "streaming/video/frame_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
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
                                                       JpegCoding coding) override {
    return compress(frame, {0, 0, frame.width, frame.height}, quality, coding);
  }

  Result<std::span<const std::uint8_t>> compress_region(const CapturedFrame& frame, const PixelRect& region,
                                                        std::uint8_t quality, JpegCoding coding) override {
    // Widened to 64 bits before adding: x = 4294967295 with width 1 would wrap to 0 in 32 bits and
    // pass.
    if (region.width == 0 || region.height == 0 || std::uint64_t{region.x} + region.width > frame.width ||
        std::uint64_t{region.y} + region.height > frame.height) {
      return make_error("Region outside the frame");
    }
    return compress(frame, region, quality, coding);
  }

 private:
  Result<std::span<const std::uint8_t>> compress(const CapturedFrame& frame, const PixelRect& rect,
                                                 std::uint8_t quality, JpegCoding coding) {
    const std::uint64_t needed = std::uint64_t{frame.width} * frame.height * 4;  // cannot overflow 64 bits
    // The pitch goes to TurboJPEG as an int, so the width may be at most 536870911, which gives
    // 2147483644 bytes a row.
    if (needed > frame.rgba.size() || frame.width > std::numeric_limits<int>::max() / 4 ||
        frame.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
      return make_error("Failed to create image buffer");
    }
    const int width = static_cast<int>(rect.width);
    const int height = static_cast<int>(rect.height);
    // Sized for the worst case up front, so the encoder never reallocates behind our back.
    const unsigned long worst_case = tjBufSize(width, height, TJSAMP_420);
    // A frame of zero width or height passes the checks above and fails here, as tjBufSize rejects
    // such sizes.
    if (worst_case == static_cast<unsigned long>(-1)) return make_error(tjGetErrorStr2(nullptr));
    if (worst_case > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
      return make_error("Failed to allocate JPEG buffer");
    }
    if (worst_case > capacity_) {
      // The old buffer goes first, so two are never held at once; a failed allocation leaves
      // capacity 0, and the next call tries again.
      buffer_.reset();
      buffer_.reset(tjAlloc(static_cast<int>(worst_case)));
      capacity_ = buffer_ ? worst_case : 0;
      if (!buffer_) return make_error("Failed to allocate JPEG buffer");
    }
    // RGBX reads the 4-byte pixels in place and ignores the fourth byte: no RGB copy is made. A region
    // is read where it lies, rows a whole frame's width apart.
    const std::size_t pitch = std::size_t{frame.width} * 4;
    // In a frame 1920 wide, a region at x 16, y 2 starts at byte 2 * 7680 + 64 = 15424.
    const unsigned char* first = frame.rgba.data() + std::size_t{rect.y} * pitch + std::size_t{rect.x} * 4;
    const int clamped = std::clamp<int>(quality, 1, 100);
    if (coding == JpegCoding::fitted) {
      Result<std::size_t> size =
          fitted_.compress(first, width, height, pitch, clamped, {buffer_.get(), capacity_});
      if (!size) return size.error();
      return std::span<const std::uint8_t>(buffer_.get(), *size);
    }
    // Created on the first standard encode; fitted ones never need it.
    if (!handle_) {
      handle_.reset(tjInitCompress());
      if (!handle_) return make_error(tjGetErrorStr2(nullptr));
    }
    unsigned char* out = buffer_.get();
    // Goes in as the room available and comes back as the length of the JPEG.
    unsigned long size = capacity_;
    const int rc = tjCompress2(handle_.get(), first, width, static_cast<int>(pitch), height, TJPF_RGBX, &out,
                               &size, TJSAMP_420, clamped, TJFLAG_NOREALLOC);
    if (rc != 0) return make_error(tjGetErrorStr2(handle_.get()));
    return std::span<const std::uint8_t>(out, size);
  }

  std::unique_ptr<void, HandleCloser> handle_;
  FittedJpegCompressor fitted_;
  std::unique_ptr<unsigned char, BufferFree> buffer_;
  unsigned long capacity_ = 0;
};

}  // namespace

std::unique_ptr<FrameEncoder> make_jpeg_encoder() {
  return std::make_unique<TurboJpegEncoder>();
}

}  // namespace velarin::host
