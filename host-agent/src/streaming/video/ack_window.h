#pragma once
// Video in flight to one collaborator that acknowledges the frames it completes. The transport
// accepts about 2 MB per connection before it reports any backlog: on a 10 Mbit/s link that is two
// seconds of pictures queued ahead of the newest one. Holding a collaborator's video while a moment's
// worth is unacknowledged keeps the picture it sees about one round trip old, at whatever frame rate
// its link allows; what it misses meanwhile is replaced by the latest picture once it may be sent.
// Sound is outside this bound. Instants are passed in so the rules run on any clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace velarin::host {

class AckWindow {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t max_frames = 2;
    // Unacknowledged bytes may not exceed what the collaborator took in this long, at the rate it was
    // last seen taking them.
    std::chrono::milliseconds max_delay{150};
    // Acknowledgements that stop coming (a frame the collaborator never completed, a collaborator that
    // stopped acknowledging) do not hold its video for longer than this, or than twice what is in
    // flight takes at the rate last seen (`slowest_rate` before any was): a whole frame on a link shared
    // by several collaborators, beside their sound, takes seconds, and giving up on it sooner piles
    // frames up behind it and the sound with them.
    std::chrono::milliseconds give_up{1000};
    double slowest_rate = 125'000;  // bytes per second (1 Mbit/s)
    // How long a measured rate counts.
    std::chrono::milliseconds rate_memory{2000};
    // How long the quickest acknowledgement counts as the link's delay with nothing queued.
    std::chrono::milliseconds delay_memory{10000};
  };

  AckWindow() = default;
  explicit AckWindow(Limits limits) : limits_(limits) {}

  // Whether a frame of `bytes` may go now. A frame may when nothing is in flight, however large (the
  // bound holds back what would queue behind it, never the picture itself), unless the last frame came
  // more than `max_delay` later than the quickest one: then something queued ahead of it (the sound,
  // which is outside the bound, on a link that cannot carry both) and the next frame waits out that
  // excess, one at a time, so the queue drains instead of growing behind the video.
  bool may_send(std::uint64_t bytes, Clock::time_point now);
  void sent(std::uint32_t sequence, std::uint64_t bytes, Clock::time_point now);
  // The collaborator completed `sequence`: it and everything sent before it are no longer in flight
  // (the channel is ordered; an earlier frame it did not complete never will be). False, and nothing
  // changes, when `sequence` is not in flight (repeated, made up, or given up on).
  bool acknowledged(std::uint32_t sequence, Clock::time_point now);

  std::size_t frames_in_flight() const { return in_flight_.size(); }
  std::uint64_t bytes_in_flight() const { return bytes_in_flight_; }
  // Bytes per second the collaborator was seen to take; none before its first acknowledgement.
  std::optional<double> rate(Clock::time_point now) const;

 private:
  struct Flight {
    std::uint32_t sequence;
    std::uint64_t bytes;
    Clock::time_point sent_at;
  };
  struct RateSample {
    Clock::time_point at;
    double bytes_per_second;
  };

  Limits limits_;
  std::deque<Flight> in_flight_;
  std::uint64_t bytes_in_flight_ = 0;
  std::optional<Clock::time_point> last_ack_;
  std::optional<double> last_rate_;  // the newest sample's, however old
  struct DelaySample {
    Clock::time_point at;
    Clock::duration delay;  // from a frame's sending to its acknowledgement
  };
  std::deque<DelaySample> delays_;
  Clock::duration excess_{};  // the last acknowledgement's delay beyond the quickest remembered
  std::deque<RateSample> samples_;
};

}  // namespace velarin::host
