#pragma once
// System audio on its way to the collaborators. The audio task keeps a capture of the computer's
// output running and moves its blocks into the manager's audio queue (16 blocks); the audio
// distributor wraps each block in one packet and sends that same buffer to every open channel.
// Nothing is resampled or mixed; beyond the two queues only the sound server holds audio, while the
// capture's own queue is full (audio/block_reader.h).

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>

#include "audio/audio_block.h"
#include "concurrency/queues.h"
#include "streaming/peer_map.h"

namespace velarin::host {

inline constexpr std::size_t kAudioQueueCapacity = 16;

// Runs on a strand of `blocking` (the manager's worker pool) until the audio queue is closed, or drained with
// no sender left.
void start_audio_distributor(const boost::asio::any_io_executor& blocking, QueueReceiver<AudioBlock> audio,
                             std::shared_ptr<PeerMap> peers);

// Runs on a strand of `blocking`, where its blocking capture calls go too, until it gives up or the
// audio queue is closed. Keeps the blocking executor's work counted while it lives, and notices a
// closed queue within a tenth of a second (or once a capture start in progress returns, at most
// 5 s), so a manager waiting for its pool is held up no longer than that.
void start_audio_task(const boost::asio::any_io_executor& blocking, QueueSender<AudioBlock> audio);

}  // namespace velarin::host
