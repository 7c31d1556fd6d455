/*
 * Creates the state a capture shares with its sessions and numbers the blocks, with the running
 * flag gating both count and offer.
 */
#include "audio/capture_context.h"

namespace velarin::host {

CaptureContext CaptureContext::create(std::size_t queue_capacity) {
  return CaptureContext{std::make_shared<AudioBlockQueue>(queue_capacity),
                        std::make_shared<std::atomic<std::uint64_t>>(0),
                        std::make_shared<std::atomic<bool>>(false)};
}

bool CaptureContext::deliver(AudioBytes data, std::uint32_t sample_frames, std::uint32_t sample_rate,
                             std::uint16_t channels) const {
  if (!running->load(std::memory_order_acquire) || data.empty()) return false;
  // fetch_add returns the count before this block: from 960, a block of 480 starts at 960 and
  // leaves 1440. If the queue refuses it, the next one still starts at 1440.
  const std::uint64_t first = samples_delivered->fetch_add(sample_frames, std::memory_order_acq_rel);
  return sender->try_offer(AudioBlock{std::move(data), first, sample_frames, sample_rate, channels});
}

void CaptureContext::count_lost(std::uint64_t sample_frames) const {
  if (running->load(std::memory_order_acquire))
    samples_delivered->fetch_add(sample_frames, std::memory_order_acq_rel);
}

}  // namespace velarin::host
