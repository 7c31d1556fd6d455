#include "streaming/video/frame_distributor.h"

#include "streaming/streaming_log.h"
#include "streaming/video/encode_step.h"
#include "streaming/video/frame_delivery.h"
#include "streaming/video/picture_fanout.h"

#include <unordered_map>
#include <vector>

namespace velarin::host {

namespace asio = boost::asio;

namespace {

using Ready = std::vector<Recipient<PeerConnection>>;

// Collaborators whose channel is open, in `ready`; forgets in `fanout` those that left.
void collect_ready(const PeerEntries& entries, Ready& ready, PictureFanout& fanout) {
  ready.clear();
  for (const auto& [client, peer] : entries) {
    if (peer.connection && peer.connection->is_data_channel_ready())
      ready.push_back({client, peer.connection.get()});
  }
  fanout.forget_clients_unless([&](const ClientId& client) { return entries.contains(client); });
}

// Windows that stopped sending anything (left the list, or failing) lose what was kept of them.
constexpr std::chrono::seconds kForgetWindowAfter{5};

}  // namespace

asio::awaitable<void> run_frame_distributor(FrameDistributorParams params) {
  EncoderGuard guard;
  std::uint32_t sequence = 0;
  auto period_start = params.clock();
  std::uint64_t frames_in_period = 0;
  PictureFanout fanout;
  // The newest picture of a window that came while no collaborator could take it, encoded only once
  // somebody can.
  std::unordered_map<std::uint64_t, CapturedFrame> unencoded;
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> last_heard;
  Ready ready;  // keeps its capacity across frames
  // A frame's pixels go back to the capture once nothing needs them any more.
  const auto recycle = [&](CapturedFrame& frame) {
    if (params.pixels) params.pixels->give_back(std::move(frame.rgba));
  };
  const auto forget_unencoded = [&](std::uint64_t window) {
    if (auto kept = unencoded.find(window); kept != unencoded.end()) {
      recycle(kept->second);
      unencoded.erase(kept);
    }
  };

  const auto try_quality = [&](auto&& use) {
    std::unique_lock lock(params.quality->mutex, std::try_to_lock);
    if (lock.owns_lock()) use(params.quality->state);
    return lock.owns_lock();
  };
  const auto count = [&](FrameDelivery delivery) {
    if (params.adaptive_quality) try_quality([&](AdaptiveQualityState& q) { count_delivery(q, delivery); });
  };
  const auto max_buffered_for = [&](std::uint64_t frame_bytes) {
    return params.max_buffered_bytes ? params.max_buffered_bytes : 2 * frame_bytes;
  };

  // Encodes the frame and sends it to every ready collaborator as the window's new picture; false
  // when the encoder failed. Counts the frame when somebody got it.
  const auto encode_and_send = [&](const CapturedFrame& frame) -> bool {
    std::uint8_t base_quality = params.jpeg_quality.base;
    if (params.adaptive_quality)
      try_quality([&](AdaptiveQualityState& q) { base_quality = q.current_quality; });
    std::optional<EncodedFrame> encoded = encode_frame(*params.encoder, guard, frame, base_quality,
                                                       params.jpeg_quality.min, sequence, params.clock);
    if (!encoded) return false;
    ++sequence;

    const std::size_t delivered = fanout.send_new(frame.window_id, std::move(encoded->packets),
                                                  std::span<const Recipient<PeerConnection>>(ready),
                                                  max_buffered_for(encoded->wire_bytes), count);
    if (params.adaptive_quality) {
      try_quality([&](AdaptiveQualityState& q) {
        q.maybe_adjust(params.jpeg_quality.min, params.jpeg_quality.max, params.clock());
      });
    }
    if (delivered == 0) return true;

    ++frames_in_period;
    const auto now = params.clock();
    const double elapsed = std::chrono::duration<double>(now - period_start).count();
    if (elapsed >= 5.0) {
      const auto rate = static_cast<std::uint64_t>(static_cast<double>(frames_in_period) / elapsed);
      std::string suffix;
      if (params.adaptive_quality) {
        try_quality(
            [&](AdaptiveQualityState& q) { suffix = fmt::format(" (quality: {})", q.current_quality); });
      }
      streaming_log.info("Streaming stats: {} fps, frame size {}x{}, jpeg size {} KB ({} chunks){}", rate,
                         frame.width, frame.height, encoded->jpeg_size / 1024, encoded->chunks, suffix);
      period_start = now;
      frames_in_period = 0;
    }
    return true;
  };

  for (;;) {
    std::optional<CapturedFrame> frame = co_await params.frames.receive();
    if (!frame) co_return;
    const std::uint64_t window = frame->window_id;
    const auto now = params.clock();
    last_heard[window] = now;
    std::erase_if(last_heard, [&](const auto& entry) {
      if (now - entry.second < kForgetWindowAfter) return false;
      forget_unencoded(entry.first);
      fanout.outdate(entry.first);
      return true;
    });

    PeerMap::ReadAccess access = co_await params.peers->read();
    collect_ready(access.entries(), ready, fanout);
    const std::span<const Recipient<PeerConnection>> recipients(ready);

    if (!frame->unchanged) {
      forget_unencoded(window);
      if (ready.empty()) {
        // Kept, not encoded: the first collaborator to be ready gets this picture.
        fanout.outdate(window);
        unencoded.emplace(window, std::move(*frame));
        continue;
      }
      // Without a new picture sent, the kept one is nobody's latest any more.
      if (guard.is_in_backoff(now) || !encode_and_send(*frame)) fanout.outdate(window);
      recycle(*frame);
      continue;
    }

    // Nothing new drawn: only collaborators without the window's latest picture get anything.
    if (!fanout.anyone_lacks(window, recipients)) continue;
    if (auto kept = unencoded.find(window); kept != unencoded.end()) {
      if (guard.is_in_backoff(now)) continue;
      CapturedFrame newest = std::move(kept->second);
      unencoded.erase(kept);
      encode_and_send(newest);
      recycle(newest);
      continue;
    }
    if (!fanout.has_picture(window)) continue;
    if (fanout.catch_up(window, sequence, recipients, max_buffered_for(fanout.picture_bytes(window)), count) >
        0)
      ++frames_in_period;
  }
}

}  // namespace velarin::host
