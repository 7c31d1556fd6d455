#pragma once

#include "velarin/shared/ice.h"

#include <cstdint>
#include <vector>

namespace velarin::host {

// Handed to the StreamingManager at construction and owned by it afterwards.
struct StreamingConfig {
  std::vector<std::uint64_t> window_ids;  // initial capture-window list
  IceConfig ice_config;                   // for every peer connection
  std::uint32_t fps = 30;                 // capture passes per second; 0 counts as 1
  bool audio_enabled = true;
  bool adaptive_quality = true;
  std::uint8_t jpeg_quality = 75;  // base quality and the controller's starting point
  std::uint8_t min_quality = 30;
  std::uint8_t max_quality = 90;
};

}  // namespace velarin::host
