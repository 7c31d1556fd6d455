#include "streaming/video/ack_window.h"

#include <algorithm>

namespace velarin::host {

bool AckWindow::may_send(std::uint64_t bytes, Clock::time_point now) {
  // A link measured slower than the floor takes what it takes: giving up sooner would queue more behind it.
  const double taken = rate(now).value_or(last_rate_.value_or(limits_.slowest_rate));
  const auto transfer = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(2.0 * static_cast<double>(bytes_in_flight_) / taken));
  if (!in_flight_.empty() &&
      now - in_flight_.front().sent_at >= std::max<Clock::duration>(limits_.give_up, transfer)) {
    in_flight_.clear();
    bytes_in_flight_ = 0;
  }
  if (excess_ > limits_.max_delay) {
    // A queue built up ahead of the video: one frame at a time, once its excess has had time to drain.
    return in_flight_.empty() && (!last_ack_ || now - *last_ack_ >= excess_);
  }
  if (in_flight_.empty()) return true;
  if (in_flight_.size() >= limits_.max_frames) return false;
  const std::optional<double> measured = rate(now);
  if (!measured) return true;
  const double budget = *measured * std::chrono::duration<double>(limits_.max_delay).count();
  return static_cast<double>(bytes_in_flight_ + bytes) <= budget;
}

void AckWindow::sent(std::uint32_t sequence, std::uint64_t bytes, Clock::time_point now) {
  in_flight_.push_back({sequence, bytes, now});
  bytes_in_flight_ += bytes;
}

bool AckWindow::acknowledged(std::uint32_t sequence, Clock::time_point now) {
  const auto found = std::find_if(in_flight_.begin(), in_flight_.end(),
                                  [&](const Flight& flight) { return flight.sequence == sequence; });
  if (found == in_flight_.end()) return false;
  // A sample counts from when the link could start on these frames: their sending, or the previous
  // acknowledgement if they waited behind earlier ones. It still includes a round trip and any pause,
  // so it can only fall short of what the link takes: the largest recent one is the estimate.
  const Clock::duration delay = now - found->sent_at;
  delays_.push_back({now, delay});
  while (now - delays_.front().at > limits_.delay_memory) delays_.pop_front();
  const auto quickest = std::min_element(delays_.begin(), delays_.end(),
                                         [](const auto& a, const auto& b) { return a.delay < b.delay; });
  excess_ = delay - quickest->delay;
  Clock::time_point start = in_flight_.front().sent_at;
  if (last_ack_ && *last_ack_ > start) start = *last_ack_;
  std::uint64_t bytes = 0;
  const auto end = std::next(found);
  for (auto it = in_flight_.begin(); it != end; ++it) bytes += it->bytes;
  in_flight_.erase(in_flight_.begin(), end);
  bytes_in_flight_ -= bytes;
  last_ack_ = now;
  const auto interval = std::max<Clock::duration>(now - start, std::chrono::milliseconds(1));
  samples_.push_back({now, static_cast<double>(bytes) / std::chrono::duration<double>(interval).count()});
  last_rate_ = std::max(samples_.back().bytes_per_second, 1.0);
  while (!samples_.empty() && now - samples_.front().at > limits_.rate_memory) samples_.pop_front();
  return true;
}

std::optional<double> AckWindow::rate(Clock::time_point now) const {
  std::optional<double> best;
  for (const RateSample& sample : samples_) {
    if (now - sample.at > limits_.rate_memory) continue;
    if (!best || sample.bytes_per_second > *best) best = sample.bytes_per_second;
  }
  return best;
}

}  // namespace velarin::host
