#pragma once
// The frame distributor: takes captured frames from the frame queue, encodes each once, cuts it
// once into chunk packets and sends every packet to every collaborator whose channel is open.

#include "capture/pixel_pool.h"
#include "concurrency/queues.h"
#include "streaming/peer_map.h"
#include "streaming/streaming_config.h"
#include "streaming/video/adaptive_quality.h"
#include "streaming/video/captured_frame.h"
#include "streaming/video/frame_encoder.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace velarin::host {

// The adaptive controller behind its plain lock; the distributor only ever tries it without waiting.
struct QualityControl {
  explicit QualityControl(AdaptiveQualityState initial) : state(initial) {}
  std::mutex mutex;
  AdaptiveQualityState state;
};

struct FrameDistributorParams {
  QueueReceiver<CapturedFrame> frames;
  std::shared_ptr<PeerMap> peers;
  std::shared_ptr<QualityControl> quality;
  bool adaptive_quality = true;
  JpegQuality jpeg_quality;
  std::unique_ptr<FrameEncoder> encoder;
  std::function<std::chrono::steady_clock::time_point()> clock;
  // A peer whose channel holds more unsent bytes than this skips the frame; 0: two frames' worth.
  std::uint64_t max_buffered_bytes = 0;
  // Where the frames' pixel buffers go back to for the next captures; none: they are freed.
  std::shared_ptr<PixelPool> pixels;
};

// Ends when the frame queue is closed, or drained with no sender left. Runs blocking work (encoding,
// sending) on the thread it runs on: spawn it on a worker pool.
boost::asio::awaitable<void> run_frame_distributor(FrameDistributorParams params);

}  // namespace velarin::host
