#include "streaming/video/frame_distributor.h"

#include "streaming/streaming_log.h"
#include "streaming/video/encode_step.h"
#include "streaming/video/frame_delivery.h"
#include "streaming/video/picture_fanout.h"
#include "streaming/video/region_fanout.h"
#include "streaming/video/region_pass.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velarin::host {

namespace asio = boost::asio;

namespace {

using Ready = std::vector<Recipient<PeerConnection>>;
using Linked = std::vector<RegionRecipient<PeerConnection>>;
using AckSpare = std::vector<std::pair<std::uint32_t, AckWindow::Clock::time_point>>;
// The links of the collaborators that acknowledge frames, with their windows: told after each pass what
// their video in flight is.
using Bounded = std::vector<std::pair<PeerLink*, const AckWindow*>>;

// Collaborators that asked for regions or acknowledgements are served by the region fanout; the
// others get whole frames exactly as before either existed.
PeerWishes wishes_of(const PeerState& peer) {
  return peer.link ? peer.link->wishes() : PeerWishes{};
}
bool is_linked(const PeerWishes& wishes) {
  return wishes.regions || wishes.acks;
}

// Each collaborator's connection as the last pass saw it (PeerState::serial), and those renewed since.
struct Connections {
  std::unordered_map<ClientId, std::uint64_t> serials;
  std::vector<ClientId> renewed;

  void update(const PeerEntries& entries) {
    renewed.clear();
    std::erase_if(serials, [&](const auto& entry) { return !entries.contains(entry.first); });
    for (const auto& [client, peer] : entries) {
      auto [seen, first] = serials.try_emplace(client, peer.serial);
      if (first || seen->second == peer.serial) continue;
      seen->second = peer.serial;
      renewed.push_back(client);
    }
  }
  bool was_renewed(const ClientId& client) const {
    return std::find(renewed.begin(), renewed.end(), client) != renewed.end();
  }
};

// Collaborators whose channel is open, in `ready` or `linked`; the acknowledgements that came since the
// last pass go into their windows. Forgets what was kept of collaborators that left or changed sides,
// and of those whose connection was renewed, even where no pass saw the gap between the two: the new
// one holds nothing the old one was sent and has none of its frames in flight.
// A collaborator's frames give way to its sound only as its AckWindow says (an update acknowledged late
// behind queued sound), not to the sound waiting here: held on that, what changed since its picture soon
// covers half the window, and the whole frame it is then sent holds its sound up for longer still (two
// collaborators on 10 Mbit/s, workstation scene: 0.5 updates/s, none of them regions, 93 % of the
// sound, against 2.3/s, 91 % and 96 % without).
void collect_ready(const PeerEntries& entries, Ready& ready, Linked& linked, Bounded& bounded,
                   std::unordered_map<ClientId, AckWindow>& ack_windows, AckSpare& spare,
                   Connections& connections, PictureFanout& fanout, RegionFanout& regions) {
  ready.clear();
  linked.clear();
  bounded.clear();
  connections.update(entries);
  std::erase_if(ack_windows, [&](const auto& entry) {
    auto found = entries.find(entry.first);
    return found == entries.end() || !wishes_of(found->second).acks || connections.was_renewed(entry.first);
  });
  for (const auto& [client, peer] : entries) {
    const PeerWishes wishes = wishes_of(peer);
    AckWindow* acks = nullptr;
    if (wishes.acks) {
      acks = &ack_windows[client];  // references into the map stay valid as it grows
      peer.link->drain_into(*acks, spare);
      bounded.emplace_back(peer.link.get(), acks);
    }
    if (!peer.connection || !peer.connection->is_data_channel_ready()) continue;
    if (is_linked(wishes))
      linked.push_back({client, peer.connection.get(), acks, wishes.regions, peer.serial});
    else
      ready.push_back({client, peer.connection.get()});
  }
  fanout.forget_collaborators_unless([&](const ClientId& client) {
    auto found = entries.find(client);
    return found != entries.end() && !is_linked(wishes_of(found->second)) && !connections.was_renewed(client);
  });
  // A channel that is not open is a new one on its way (a closed one never opens again): what came
  // over the old one is nothing the collaborator is known to hold.
  regions.forget_collaborators_unless([&](const ClientId& client) {
    auto found = entries.find(client);
    return found != entries.end() && is_linked(wishes_of(found->second)) && found->second.connection &&
           found->second.connection->is_data_channel_ready();
  });
}

// Windows that stopped sending anything (left the list, or failing) lose what was kept of them.
constexpr std::chrono::seconds kForgetWindowAfter{5};

}  // namespace

asio::awaitable<void> run_frame_distributor(FrameDistributorParams params) {
  EncoderGuard guard;
  std::uint32_t sequence = 0;
  auto period_start = params.clock();
  std::uint64_t frames_in_period = 0;
  PictureFanout fanout;  // collaborators that take whole frames only
  RegionFanout regions;  // collaborators that take regions or acknowledge frames
  std::unordered_map<ClientId, AckWindow> ack_windows;
  Connections connections;
  // Each window's newest pixels: a collaborator that lacks its newest picture (a newcomer, one held
  // while its acknowledgements lag) is sent what it needs from them, when it can take it.
  std::unordered_map<std::uint64_t, CapturedFrame> newest;
  // Windows whose newest picture came while no whole-frame collaborator could take it: encoded for
  // them only once somebody can.
  std::unordered_set<std::uint64_t> unencoded;
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> last_heard;
  std::unordered_map<std::uint64_t, std::uint64_t> whole_bytes;  // each window's last whole frame

  // These keep their capacity across passes.
  Ready ready;
  Linked linked;
  Bounded bounded;
  AckSpare ack_spare;

  // A frame's pixels go back to the capture once nothing needs them any more.
  const auto recycle = [&](CapturedFrame& frame) {
    if (params.pixels) params.pixels->give_back(std::move(frame.rgba), frame.window_id, frame.picture);
  };
  const auto forget_window = [&](std::uint64_t window) {
    if (auto kept = newest.find(window); kept != newest.end()) {
      recycle(kept->second);
      newest.erase(kept);
    }
    unencoded.erase(window);
    whole_bytes.erase(window);
    fanout.outdate(window);
    regions.forget_window(window);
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
  const auto base_quality = [&] {
    std::uint8_t quality = params.jpeg_quality.base;
    if (params.adaptive_quality) try_quality([&](AdaptiveQualityState& q) { quality = q.current_quality; });
    return quality;
  };
  const auto adjust_quality = [&] {
    if (params.adaptive_quality) {
      try_quality([&](AdaptiveQualityState& q) {
        q.maybe_adjust(params.jpeg_quality.min, params.jpeg_quality.max, params.clock());
      });
    }
  };

  // One pass over one window: its picture is encoded whole at most once, and only when somebody needs
  // it, then shared by both fanouts; every encode of the pass carries `sequence`.
  struct Pass {
    const CapturedFrame* picture = nullptr;
    std::optional<EncodedFrame> whole;
    std::optional<EncodedFrame> rough;  // for collaborators taking regions, while the window moves
    bool whole_tried = false;
    bool encoded = false;
  } pass;
  const auto encode_whole = [&]() -> const EncodedFrame* {
    if (!pass.whole_tried) {
      pass.whole_tried = true;
      if (!guard.is_in_backoff(params.clock())) {
        pass.whole = encode_frame(*params.encoder, guard, *pass.picture, base_quality(),
                                  params.jpeg_quality.min, JpegCoding::standard, sequence, params.clock);
        pass.encoded = pass.whole.has_value();  // a failed encode uses up no number
      }
      if (pass.whole) whole_bytes[pass.picture->window_id] = pass.whole->wire_bytes;
    }
    return pass.whole ? &*pass.whole : nullptr;
  };
  // Built once: the functions reach the pass through one reference and allocate nothing per pass.
  PassEncoders encoders{
      [&]() -> std::optional<PassEncoders::Packets> {
        const EncodedFrame* whole = encode_whole();
        if (!whole) return std::nullopt;
        return PassEncoders::Packets{whole->packets, whole->wire_bytes, whole->quality};
      },
      [&]() -> std::optional<PassEncoders::Packets> {
        if (guard.is_in_backoff(params.clock())) return std::nullopt;
        pass.rough =
            encode_frame(*params.encoder, guard, *pass.picture, params.jpeg_quality.rough(base_quality()),
                         params.jpeg_quality.min, JpegCoding::fitted, sequence, params.clock);
        if (!pass.rough) return std::nullopt;
        pass.encoded = true;
        return PassEncoders::Packets{pass.rough->packets, pass.rough->wire_bytes, pass.rough->quality};
      },
      [&](std::span<const PassRegion> changed, std::uint32_t base) -> std::optional<PassEncoders::Packets> {
        if (guard.is_in_backoff(params.clock())) return std::nullopt;
        const std::uint8_t now = base_quality();
        const std::uint8_t quality = guard.quality_for(now, params.jpeg_quality.min);
        const std::uint8_t rough = guard.quality_for(params.jpeg_quality.rough(now), params.jpeg_quality.min);
        Result<RegionPass> built =
            build_region_pass(*params.encoder, *pass.picture, changed, sequence, base, quality, rough);
        if (!built) {
          guard.on_failure(built.message(), params.clock());
          return std::nullopt;
        }
        guard.on_success();
        pass.encoded = true;
        return PassEncoders::Packets{std::move(built->packets), built->bytes, quality};
      }};
  const auto begin_pass = [&](const CapturedFrame* picture) {
    pass.picture = picture;
    pass.whole.reset();
    pass.rough.reset();
    pass.whole_tried = false;
    pass.encoded = false;
  };

  // Counts a frame when somebody got something of the pass, and logs the rate every five seconds.
  const auto note_delivered = [&](std::size_t delivered) {
    if (delivered == 0) return;
    ++frames_in_period;
    const auto now = params.clock();
    const double elapsed = std::chrono::duration<double>(now - period_start).count();
    if (elapsed < 5.0 || !pass.whole) return;
    const auto rate = static_cast<std::uint64_t>(static_cast<double>(frames_in_period) / elapsed);
    std::string suffix;
    if (params.adaptive_quality) {
      try_quality(
          [&](AdaptiveQualityState& q) { suffix = fmt::format(" (quality: {})", q.current_quality); });
    }
    streaming_log.info("Streaming stats: {} fps, frame size {}x{}, jpeg size {} KB ({} chunks){}", rate,
                       pass.picture->width, pass.picture->height, pass.whole->jpeg_size / 1024,
                       pass.whole->chunks, suffix);
    period_start = now;
    frames_in_period = 0;
  };

  // Sends the pass's picture whole to the whole-frame collaborators as the window's new picture; false
  // when it could not be encoded.
  const auto send_whole_to_ready = [&]() -> bool {
    const EncodedFrame* whole = encode_whole();
    if (!whole) return false;
    const std::size_t delivered = fanout.send_new(pass.picture->window_id, whole->packets,
                                                  std::span<const Recipient<PeerConnection>>(ready),
                                                  max_buffered_for(whole->wire_bytes), count);
    adjust_quality();
    note_delivered(delivered);
    return true;
  };
  // Brings the region fanout's collaborators up to date with the window's newest picture.
  const auto send_to_linked = [&](std::uint64_t window) {
    if (linked.empty()) return;
    const auto known = whole_bytes.find(window);
    const std::uint64_t typical = known != whole_bytes.end()
                                      ? known->second
                                      : std::uint64_t{pass.picture->width} * pass.picture->height;
    encoders.quality_now = guard.quality_for(base_quality(), params.jpeg_quality.min);
    const std::size_t delivered =
        regions.send(window, sequence, std::span<const RegionRecipient<PeerConnection>>(linked), encoders,
                     max_buffered_for(typical), params.clock(), count);
    if (pass.encoded) adjust_quality();
    note_delivered(delivered);
  };

  for (;;) {
    std::optional<CapturedFrame> frame = co_await params.frames.receive();
    if (!frame) co_return;
    const std::uint64_t window = frame->window_id;
    const auto now = params.clock();
    last_heard[window] = now;
    std::erase_if(last_heard, [&](const auto& entry) {
      if (now - entry.second < kForgetWindowAfter) return false;
      forget_window(entry.first);
      return true;
    });

    PeerMap::ReadAccess access = co_await params.peers->read();
    collect_ready(access.entries(), ready, linked, bounded, ack_windows, ack_spare, connections, fanout,
                  regions);
    const auto tell_links = [&] {
      for (const auto& [link, acks] : bounded) link->set_video_in_flight(acks->bytes_in_flight());
    };
    const std::span<const Recipient<PeerConnection>> recipients(ready);

    if (!frame->unchanged) {
      std::optional<std::span<const PixelRect>> changed;
      if (frame->changed) changed = std::span<const PixelRect>(*frame->changed);
      regions.new_picture(window, frame->width, frame->height, changed);
      CapturedFrame& kept = newest[window];
      recycle(kept);
      kept = std::move(*frame);
      begin_pass(&kept);
      if (ready.empty()) {
        // Not encoded for nobody: the first whole-frame collaborator to be ready gets this picture.
        fanout.outdate(window);
        unencoded.insert(window);
      } else {
        unencoded.erase(window);
        // Without a new picture sent, the kept one is nobody's latest any more.
        if (!send_whole_to_ready()) fanout.outdate(window);
      }
      send_to_linked(window);
      tell_links();
      if (pass.encoded) ++sequence;
      continue;
    }

    // Nothing new drawn: only collaborators without the window's newest picture (or with a rough one of
    // it, now that it keeps still) get anything.
    regions.no_change(window);
    const auto kept = newest.find(window);
    begin_pass(kept == newest.end() ? nullptr : &kept->second);
    if (fanout.anyone_lacks(window, recipients)) {
      if (unencoded.contains(window) && pass.picture) {
        if (!guard.is_in_backoff(now)) {
          unencoded.erase(window);
          send_whole_to_ready();
        }
      } else if (fanout.has_picture(window)) {
        // A copy of the kept frame under a number of its own, which it uses up.
        note_delivered(fanout.catch_up(window, sequence, recipients,
                                       max_buffered_for(fanout.picture_bytes(window)), count));
      }
    }
    if (pass.picture &&
        regions.anyone_lacks(window, std::span<const RegionRecipient<PeerConnection>>(linked)))
      send_to_linked(window);
    tell_links();
    if (pass.encoded) ++sequence;
  }
}

}  // namespace velarin::host
