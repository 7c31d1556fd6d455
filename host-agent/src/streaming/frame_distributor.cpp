/*
 * Takes captured frames off a queue one by one, compresses each to JPEG, cuts it into chunk
 * packets and offers them to the peers whose data channel is ready. The loop ends when the queue
 * yields no frame; a frame that meets an encoder backoff, finds nobody ready or fails to compress
 * is dropped. With adaptive quality on, delivery results feed a shared state whose current quality
 * sets the compression of later frames.
 */
#include "streaming/frame_distributor.h"

#include "streaming/encoder_health.h"
#include "streaming/frame_delivery.h"
#include "streaming/packets.h"
#include "streaming/streaming_log.h"

#include <vector>

namespace velarin::host {

namespace asio = boost::asio;

namespace {

asio::awaitable<bool> any_peer_ready(PeerMap& peers) {
  PeerMap::ReadAccess access = co_await peers.read();
  for (const auto& [client, peer] : access.entries()) {
    if (peer.connection && peer.connection->is_data_channel_ready()) co_return true;
  }
  co_return false;
}

}  // namespace

asio::awaitable<void> run_frame_distributor(FrameDistributorParams params) {
  EncoderGuard guard;
  std::uint32_t sequence = 0;
  auto period_start = params.clock();
  std::uint64_t frames_in_period = 0;
  std::vector<PacketBuffer> packets;  // one frame's chunks; keeps its capacity across frames

  // Never waits for the lock: if it is held elsewhere, this one reading or update is skipped, so
  // the streaming thread is not blocked.
  const auto try_quality = [&](auto&& use) {
    std::unique_lock lock(params.quality->mutex, std::try_to_lock);
    if (lock.owns_lock()) use(params.quality->state);
    return lock.owns_lock();
  };

  for (;;) {
    std::optional<CapturedFrame> frame = co_await params.frames.receive();
    if (!frame) co_return;

    if (guard.is_in_backoff(params.clock())) continue;
    // Asked before compressing, so no encoding is spent on an empty audience. Readiness can change
    // meanwhile, so it is checked again for each peer below.
    if (!co_await any_peer_ready(*params.peers)) continue;

    // Stays in force when adaptive quality is off or its lock is busy.
    std::uint8_t base_quality = params.jpeg_quality;
    if (params.adaptive_quality)
      try_quality([&](AdaptiveQualityState& q) { base_quality = q.current_quality; });
    const std::uint8_t quality = guard.quality_for(base_quality, params.min_quality);

    Result<std::span<const std::uint8_t>> jpeg = params.encoder->compress_frame(*frame, quality);
    if (!jpeg) {
      guard.on_failure(jpeg.message(), params.clock());
      continue;
    }
    guard.on_success();

    const auto jpeg_size = static_cast<std::uint32_t>(jpeg->size());
    const std::uint16_t count = chunk_count(jpeg_size);
    // `jpeg` is a view and not a copy, so the packets are built before the next call to the
    // encoder.
    const ChunkedFrame chunked{sequence, frame->width, frame->height, frame->window_id, *jpeg};
    packets.clear();
    for (std::uint16_t index = 0; index < count; ++index)
      packets.push_back(build_chunk_packet(chunked, count, index));
    const std::uint64_t frame_bytes = std::uint64_t{jpeg_size} + std::uint64_t{count} * kChunkPacketOverhead;
    // A limit of zero means room for two frames of the current size, chunk overhead included.
    const std::uint64_t max_buffered =
        params.max_buffered_bytes ? params.max_buffered_bytes : 2 * frame_bytes;

    {
      PeerMap::ReadAccess access = co_await params.peers->read();
      for (const auto& [client, peer] : access.entries()) {
        PeerConnection* connection = peer.connection.get();
        if (!connection || !connection->is_data_channel_ready()) continue;
        const FrameDelivery delivery = deliver_frame(*connection, client, packets, max_buffered);
        if (params.adaptive_quality)
          try_quality([&](AdaptiveQualityState& q) { count_delivery(q, delivery); });
      }

      // Counts compressed frames whether or not a peer took them, so frames dropped earlier leave
      // no gap in the numbering.
      ++sequence;
      ++frames_in_period;
      if (params.adaptive_quality) {
        try_quality([&](AdaptiveQualityState& q) {
          q.maybe_adjust(params.min_quality, params.max_quality, params.clock());
        });
      }

      const auto now = params.clock();
      const double elapsed = std::chrono::duration<double>(now - period_start).count();
      if (elapsed >= 5.0) {
        // The cast cuts off the fraction: 149 frames in 5 s log as 29 fps.
        const auto rate = static_cast<std::uint64_t>(static_cast<double>(frames_in_period) / elapsed);
        std::string suffix;
        if (params.adaptive_quality) {
          try_quality(
              [&](AdaptiveQualityState& q) { suffix = fmt::format(" (quality: {})", q.current_quality); });
        }
        streaming_log.info("Streaming stats: {} fps, frame size {}x{}, jpeg size {} KB ({} chunks){}", rate,
                           frame->width, frame->height, jpeg_size / 1024, count, suffix);
        period_start = now;
        frames_in_period = 0;
      }
    }
    packets.clear();
  }
}

}  // namespace velarin::host
