#pragma once

#include "velarin/shared/ice.h"

#include <cstdint>
#include <vector>

namespace velarin::host {

// The JPEG quality of the video frames: where the adaptive controller starts, and the bounds it and the
// encoder guard keep to.
struct JpegQuality {
  std::uint8_t base = 75;
  std::uint8_t min = 30;
  std::uint8_t max = 90;
  bool operator==(const JpegQuality&) const = default;
};

// Handed to the StreamingManager at construction and owned by it afterwards.
struct StreamingConfig {
  std::vector<std::uint64_t> window_ids;  // initial capture-window list
  IceConfig ice_config;                   // for every peer connection
  std::uint32_t fps = 30;                 // capture passes per second; 0 counts as 1
  bool audio_enabled = true;
  bool adaptive_quality = true;
  JpegQuality jpeg_quality;
};

}  // namespace velarin::host
