#pragma once
// What the sound server's thread needs to hand blocks over. The capture and each of its
// sessions hold it by reference count, so stopping never frees it under a running callback.

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/audio_block.h"
#include "audio/block_queue.h"

namespace velarin::host {

struct CaptureContext {
  std::shared_ptr<AudioBlockQueue> sender;
  // Sample frames offered to the queue (queued, or dropped because it was full) since the
  // capture was created; never reset, so a later start continues it.
  std::shared_ptr<std::atomic<std::uint64_t>> samples_delivered;
  // True once the sound server confirmed the stream; false after stop.
  std::shared_ptr<std::atomic<bool>> running;

  static CaptureContext create(std::size_t queue_capacity);

  // Counts the block and offers it without waiting. Nothing happens while not running.
  // Returns whether the queue took it.
  bool deliver(AudioBytes data, std::uint32_t sample_frames, std::uint32_t sample_rate,
               std::uint16_t channels) const;
  // Frames the server lost before they reached us still count, so first_sample shows the gap.
  void count_lost(std::uint64_t sample_frames) const;
};

}  // namespace velarin::host
