#pragma once
// One connection to the sound server recording the default output's monitor. Private to the
// audio module.

#include <chrono>
#include <cstdint>
#include <memory>

#include <velarin/shared/result.h>

#include "audio/capture_context.h"

namespace velarin::host::pulse {

class Session {
 public:
  virtual ~Session() = default;
  // False once the server went away or the stream failed: the block stream has ended.
  virtual bool alive() const = 0;
};

// Connects, opens the monitor and waits for the server to confirm, all within `timeout`.
// Sets the context's running flag once the stream is ready.
// With drop_when_full, blocks that find the queue full are dropped instead of left with the server.
Result<std::unique_ptr<Session>> open_monitor(const CaptureContext& context, std::uint32_t sample_rate,
                                              std::uint16_t channels, std::chrono::milliseconds timeout,
                                              bool drop_when_full = false);

}  // namespace velarin::host::pulse
