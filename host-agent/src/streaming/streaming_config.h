#pragma once

#include "velarin/shared/ice.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velarin::host {

// The JPEG quality of the video frames: where the adaptive controller starts, and the bounds it and the
// encoder guard keep to.
struct JpegQuality {
  std::uint8_t base = 75;
  std::uint8_t min = 30;
  std::uint8_t max = 90;
  // How far below the quality of the moment what keeps changing goes to collaborators taking regions:
  // a window changing as a whole (75: 40, about half the bytes on the workstation's scrolling scene),
  // and regions that change on every pass. Each is sent again at full quality once it keeps still.
  std::uint8_t rough_drop = 35;
  bool operator==(const JpegQuality&) const = default;

  // The rough quality beside `quality`: never below min, and never above base's (a good link that
  // raised the quality of the moment is no reason to send more of what nobody can follow).
  std::uint8_t rough(std::uint8_t quality) const {
    return static_cast<std::uint8_t>(
        std::max<int>(min, static_cast<int>(std::min(quality, base)) - static_cast<int>(rough_drop)));
  }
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
