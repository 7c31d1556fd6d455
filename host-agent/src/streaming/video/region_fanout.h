#pragma once
// What each collaborator that takes regions holds of each window, and what it is sent of a new
// picture: the regions that changed since the picture it holds, or a whole frame (update_choice.h).
// Collaborators that hold the same picture share one encode; a whole frame is encoded at most once a
// pass and shared with the collaborators that take only whole frames. A collaborator that
// acknowledges frames is sent nothing while its AckWindow is full: it keeps the picture it holds and
// is brought up to date from it once it may be sent again (the latest picture wins). Regions that keep
// changing go rough, and once settled again in full (region_heat.h). Generic over the
// connection so the rules can be checked against exact backlogs and refusals.

#include "streaming/video/ack_window.h"
#include "streaming/video/frame_delivery.h"
#include "streaming/video/region_heat.h"
#include "streaming/video/region_history.h"
#include "streaming/video/update_choice.h"
#include "velarin/shared/ids.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velarin::host {

template <class Connection>
struct RegionRecipient {
  ClientId client;
  Connection* connection;
  AckWindow* acks = nullptr;  // none: it does not acknowledge frames
  bool regions = true;        // false: it acknowledges frames but takes them only whole
  std::uint64_t serial = 0;   // of its connection (PeerState): what came over another is not held
};

// What a pass may be sent as; each is asked for at most once a pass (regions once for each picture
// the recipients hold), and none when nobody needs it. Any may have nothing to give (an encoder
// failure): those recipients then get nothing this pass.
struct PassEncoders {
  struct Packets {
    PacketBatch packets;
    std::uint64_t bytes = 0;
    std::uint8_t quality = 0;  // full quality it was encoded at (rough regions aside)
  };
  std::function<std::optional<Packets>()> whole;
  // The whole picture at a lower quality, for a window that keeps changing as a whole.
  std::function<std::optional<Packets>()> rough_whole;
  // The regions, applied onto the picture the recipient holds as frame `base_sequence`, each at the
  // quality it names.
  std::function<std::optional<Packets>(std::span<const PassRegion> regions, std::uint32_t base_sequence)>
      regions;
  // The full quality a whole frame would be encoded at now.
  std::uint8_t quality_now = 100;
};

class RegionFanout {
 public:
  using Clock = std::chrono::steady_clock;
  // Regions re-encoded at another quality stay side by side for as long as nothing draws there. A
  // collaborator sent regions at a lower quality than its last whole frame's (the quality of the moment
  // fell) is sent a whole frame once that one is this old and the quality of the moment is above the
  // lowest of those regions again (one at that quality would mend nothing); regions as good or better
  // need none. Each
  // region is encoded afresh from the captured pixels, so nothing piles up however much of the window
  // they add up to, and on a slow link a whole frame is what makes the picture late (a 1080p
  // workstation scene: ~350 KB, a third of a second at 10 Mbit/s, seconds for each of four
  // collaborators sharing it). A renewed connection (a serial of its own) is a newcomer: whole first.
  static constexpr std::chrono::seconds kRefreshEvery{10};
  // A window whose last this many pictures each changed more than half of it is moving (scrolling,
  // a video): a collaborator taking regions gets it as rough whole frames, about half the bytes of
  // full ones, so on a slow link its picture is that much less late. Detail nobody could follow
  // anyway is what goes; once the window stops moving, a collaborator holding a rough picture is sent
  // it once more at full quality, whether or not anything was drawn since.
  static constexpr std::uint32_t kMovingAfter = 3;

  // A new picture of the window, `changed` as the capture reported it (absent: all of it).
  void new_picture(std::uint64_t window, std::uint32_t width, std::uint32_t height,
                   std::optional<std::span<const PixelRect>> changed) {
    Window& w = windows_[window];
    ++w.version;
    w.history.add(w.version, width, height, changed);
    w.heat.new_picture(width, height, changed);
    std::uint64_t area = std::uint64_t{width} * height;
    if (changed) {
      area = 0;
      for (const PixelRect& r : *changed) area += r.area();
    }
    w.moving_passes = 2 * area > std::uint64_t{width} * height ? w.moving_passes + 1 : 0;
  }

  // A pass in which nothing was drawn in the window: it keeps still.
  void no_change(std::uint64_t window) {
    if (auto found = windows_.find(window); found != windows_.end()) {
      found->second.moving_passes = 0;
      found->second.heat.no_change();
    }
  }

  // Whether the window counts as moving now (kMovingAfter).
  bool is_moving(std::uint64_t window) const {
    auto found = windows_.find(window);
    return found != windows_.end() && moving(found->second);
  }

  // Whether one of the recipients lacks the window's newest picture.
  template <class Connection>
  bool anyone_lacks(std::uint64_t window, std::span<const RegionRecipient<Connection>> recipients) const {
    auto found = windows_.find(window);
    if (found == windows_.end() || found->second.version == 0) return false;
    for (const auto& recipient : recipients) {
      auto held = found->second.holders.find(recipient.client);
      if (held == found->second.holders.end() || held->second.serial != recipient.serial ||
          lacks(found->second, held->second))
        return true;
    }
    return false;
  }

  // Sends every recipient that lacks the window's newest picture what brings it up to date, as frame
  // `sequence`; `count` hears of every delivery. Returns how many got something.
  template <class Connection, class Count>
  std::size_t send(std::uint64_t window, std::uint32_t sequence,
                   std::span<const RegionRecipient<Connection>> recipients, PassEncoders& encoders,
                   std::uint64_t max_buffered, Clock::time_point now, Count&& count) {
    auto found = windows_.find(window);
    if (found == windows_.end() || found->second.version == 0) return 0;
    Window& w = found->second;

    std::optional<std::optional<PassEncoders::Packets>> whole, rough;  // asked for yet, and what it gave
    // Passes built this time, by base and regions: collaborators holding the same picture share one.
    std::vector<std::tuple<std::uint32_t, std::vector<PassRegion>, std::optional<PassEncoders::Packets>>>
        passes;
    const std::uint64_t pass = w.heat.passes();
    std::size_t delivered = 0;
    for (const auto& recipient : recipients) {
      auto held = w.holders.find(recipient.client);
      // What came over a connection since renewed (a rejoin) is nothing it is known to hold.
      if (held != w.holders.end() && held->second.serial != recipient.serial) {
        w.holders.erase(held);
        held = w.holders.end();
      }
      const Held* holding = held == w.holders.end() ? nullptr : &held->second;
      if (holding && !lacks(w, *holding)) continue;
      // Full already: nothing is encoded for it.
      if (recipient.acks && !recipient.acks->may_send(0, now)) continue;
      const bool refresh_due =
          holding && ((holding->lowest < holding->quality && encoders.quality_now > holding->lowest &&
                       now - holding->last_whole >= kRefreshEvery) ||
                      (holding->rough && !moving(w)));
      const std::vector<PixelRect> settled =
          holding ? holding->blocks.settled(pass) : std::vector<PixelRect>{};
      UpdateChoice choice = choose_update(holding ? std::optional(holding->version) : std::nullopt, w.history,
                                          refresh_due, settled);
      if (choice.kind == UpdateChoice::Kind::regions && !recipient.regions)
        choice.kind = UpdateChoice::Kind::whole;
      if (choice.kind == UpdateChoice::Kind::up_to_date) {
        held->second.version = w.version;  // nothing differs: it holds the newest as it is
        continue;
      }
      const PassEncoders::Packets* packets = nullptr;
      const bool rough_now = choice.kind == UpdateChoice::Kind::whole && recipient.regions && moving(w);
      std::vector<PassRegion> regions;
      if (rough_now) {
        if (!rough) rough = encoders.rough_whole();
        if (*rough) packets = &**rough;
      } else if (choice.kind == UpdateChoice::Kind::whole) {
        if (!whole) whole = encoders.whole();
        if (*whole) packets = &**whole;
      } else {
        regions = pass_regions(w, choice);
        auto built = std::find_if(passes.begin(), passes.end(), [&](const auto& p) {
          return std::get<0>(p) == holding->sequence && std::get<1>(p) == regions;
        });
        if (built == passes.end()) {
          passes.emplace_back(holding->sequence, regions, encoders.regions(regions, holding->sequence));
          built = std::prev(passes.end());
        }
        if (std::get<2>(*built)) packets = &*std::get<2>(*built);
      }
      if (!packets) continue;
      if (recipient.acks && !recipient.acks->may_send(packets->bytes, now)) continue;

      const FrameDelivery delivery =
          deliver_frame(*recipient.connection, recipient.client, packets->packets, max_buffered);
      count(delivery);
      if (delivery == FrameDelivery::skipped_backlog) continue;
      if (delivery == FrameDelivery::send_failed) {
        // What it holds now is unknown (part of a pass, or of a frame, never counts): a whole frame next.
        w.holders.erase(recipient.client);
        continue;
      }
      Held& now_held = w.holders[recipient.client];  // `holding` when it held a picture
      now_held.serial = recipient.serial;
      now_held.version = w.version;
      now_held.sequence = sequence;
      if (choice.kind == UpdateChoice::Kind::whole) {
        now_held.last_whole = now;
        now_held.rough = rough_now;
        now_held.blocks.clear();
        now_held.quality = packets->quality;
        now_held.lowest = packets->quality;
      } else {
        now_held.lowest = std::min(now_held.lowest, packets->quality);
        // Regions drawn onto a rough picture leave it rough around them.
        for (const PassRegion& r : regions)
          now_held.blocks.sent(r.rect, r.rough, pass, w.heat.width(), w.heat.height());
      }
      if (recipient.acks) recipient.acks->sent(sequence, packets->bytes, now);
      ++delivered;
    }
    return delivered;
  }

  // Lets go of collaborators that left.
  template <class IsPresent>
  void forget_collaborators_unless(IsPresent&& is_present) {
    for (auto& [window, w] : windows_) {
      std::erase_if(w.holders, [&](const auto& entry) { return !is_present(entry.first); });
    }
  }

  // A window no longer sent: what is kept of it goes.
  void forget_window(std::uint64_t window) { windows_.erase(window); }

 private:
  struct Held {
    std::uint64_t serial = 0;  // of the connection it was served over
    std::uint64_t version = 0;
    std::uint32_t sequence = 0;  // of the frame or pass it was given the picture in
    Clock::time_point last_whole{};
    bool rough = false;        // its picture came (in some of it) from a rough whole frame
    RoughBlocks blocks;        // what regions sent rough left rough
    std::uint8_t quality = 0;  // of its last whole frame
    std::uint8_t lowest = 0;   // of it and the regions sent since
  };
  struct Window {
    std::uint64_t version = 0;  // of the newest picture; 0: none yet
    RegionHistory history;
    RegionHeat heat;
    std::unordered_map<ClientId, Held> holders;
    std::uint32_t moving_passes = 0;  // pictures in a row that changed more than half of it
  };
  static bool moving(const Window& w) { return w.moving_passes >= kMovingAfter; }
  // A holder lacks the newest picture, holds it rough while the window keeps still, or holds regions
  // rough that have settled.
  static bool lacks(const Window& w, const Held& held) {
    return held.version != w.version || (held.rough && !moving(w)) ||
           held.blocks.any_settled(w.heat.passes());
  }
  // What changed, each region rough while any of its blocks keeps changing, after what settled, at full
  // quality (drawn first: a changed region over it has the last word).
  static std::vector<PassRegion> pass_regions(const Window& w, const UpdateChoice& choice) {
    std::vector<PassRegion> regions;
    if (!choice.settled.empty()) {
      std::vector<DamageRect> settled;
      for (const PixelRect& r : choice.settled)
        settled.push_back(
            {static_cast<std::int32_t>(r.x), static_cast<std::int32_t>(r.y), r.width, r.height});
      for (const PixelRect& r : coarse_regions(settled, w.heat.width(), w.heat.height()))
        regions.push_back({r, false});
    }
    for (const PixelRect& r : choice.regions) regions.push_back({r, w.heat.is_hot(r)});
    return regions;
  }
  std::unordered_map<std::uint64_t, Window> windows_;
};

}  // namespace velarin::host
