#pragma once
// The audio distributor: one packet per block and sample format, built once and sent as the same
// shared buffer to every collaborator whose channel is open and that takes that format (16-bit for
// those that asked, float32 as captured for the others); a statistics line every 10 s while it sends. A
// collaborator whose channel is backed up has no more than about 250 ms of audio waiting for it
// (audio_backlog.h).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "audio/audio_block.h"
#include "concurrency/queues.h"
#include "streaming/peer_map.h"

namespace velarin::host {

struct AudioDistributorParams {
  QueueReceiver<AudioBlock> audio;
  std::shared_ptr<PeerMap> peers;
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: steady_clock::now
};

// Ends when the audio queue is closed, or drained with no sender left.
boost::asio::awaitable<void> run_audio_distributor(AudioDistributorParams params);

}  // namespace velarin::host
