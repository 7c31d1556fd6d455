#pragma once
// JPEG encoding of captured frames. One encoder belongs to the frame distributor and is reused for
// every frame: its compressor handle and output buffer live across frames, so steady-state
// encoding allocates nothing.

#include "capture/changed_regions.h"
#include "streaming/video/captured_frame.h"
#include "velarin/shared/result.h"

#include <cstdint>
#include <memory>
#include <span>

namespace velarin::host {

// Standard tables are what the collaborators that take whole frames have always been sent. Fitted
// tables (fitted_jpeg.h) cost one more pass over the picture and make a workstation's regions about a
// third smaller; both are baseline JPEG.
enum class JpegCoding { standard, fitted };

class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  // The JPEG bytes stay valid until the next call on this encoder.
  // Fails with "Failed to create image buffer" when the pixels are fewer than width x height x 4.
  virtual Result<std::span<const std::uint8_t>> compress_frame(const CapturedFrame& frame,
                                                               std::uint8_t quality, JpegCoding coding) = 0;
  // One part of the frame, read in place. Fails like compress_frame, and with "Region outside the
  // frame" for a region that is empty or reaches past the frame's edges.
  virtual Result<std::span<const std::uint8_t>> compress_region(const CapturedFrame& frame,
                                                                const PixelRect& region, std::uint8_t quality,
                                                                JpegCoding coding) = 0;
};

// JPEG straight from the RGBA pixels (alpha ignored, 4:2:0 subsampling).
std::unique_ptr<FrameEncoder> make_jpeg_encoder();

}  // namespace velarin::host
