#include "streaming/audio/audio_distributor.h"

#include "concurrency/task_end.h"
#include "streaming/audio/audio_backlog.h"
#include "streaming/audio/audio_pipeline.h"
#include "streaming/packets/packets.h"
#include "streaming/streaming_log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <map>

namespace velarin::host {

namespace {

constexpr std::chrono::seconds kStatisticsPeriod{10};

}  // namespace

boost::asio::awaitable<void> run_audio_distributor(AudioDistributorParams params) {
  auto now = params.clock ? std::move(params.clock) : [] { return std::chrono::steady_clock::now(); };
  std::uint64_t sent_in_period = 0;
  auto period_start = now();
  std::map<ClientId, AudioBacklog> backlogs;

  for (;;) {
    auto receiving = params.audio.receive();
    std::optional<AudioBlock> block = co_await std::move(receiving);
    if (!block) co_return;

    // Which formats somebody ready takes: each is built once, and only when somebody does.
    const auto takes_pcm16 = [](const PeerState& peer) { return peer.link && peer.link->wishes().pcm16; };
    PeerMap::ReadAccess peers = co_await params.peers->read();
    bool any_float32 = false, any_pcm16 = false;
    for (const auto& [client, peer] : peers.entries()) {
      if (!peer.connection || !peer.connection->is_data_channel_ready()) continue;
      (takes_pcm16(peer) ? any_pcm16 : any_float32) = true;
    }
    if (!any_float32 && !any_pcm16) continue;

    // The samples are copied once into each format's one buffer, which every peer taking it shares.
    const auto build = [&](SampleFormat format) {
      return build_audio_packet(block->first_sample, block->sample_frames, block->sample_rate,
                                block->channels, block->data.span(), format);
    };
    const PacketBuffer float32 = any_float32 ? build(SampleFormat::float32) : PacketBuffer{};
    const PacketBuffer pcm16 = any_pcm16 ? build(SampleFormat::pcm16) : PacketBuffer{};

    for (const auto& [client, peer] : peers.entries()) {
      if (!peer.connection || !peer.connection->is_data_channel_ready()) continue;
      const PacketBuffer& packet = takes_pcm16(peer) ? pcm16 : float32;
      if (packet.size() == 0) continue;  // its wishes changed since the look above: the next block
      PeerLink* link = peer.link && peer.link->wishes().acks ? peer.link.get() : nullptr;
      backlogs[client].deliver(*peer.connection, client, packet, link ? link->video_in_flight() : 0);
    }
    std::erase_if(backlogs, [&](const auto& entry) { return !peers->contains(entry.first); });

    ++sent_in_period;
    const auto at = now();
    const std::chrono::duration<double> elapsed = at - period_start;
    if (elapsed >= kStatisticsPeriod) {
      streaming_log.info("Audio streaming: {:.1f} frames/sec, {} bytes/frame",
                         static_cast<double>(sent_in_period) / elapsed.count(), block->data.size());
      sent_in_period = 0;
      period_start = at;
    }
  }
}

void start_audio_distributor(const boost::asio::any_io_executor& blocking, QueueReceiver<AudioBlock> audio,
                             std::shared_ptr<PeerMap> peers) {
  // A strand of the pool, like the audio task's: the distributor is one sequential coroutine today,
  // and the strand keeps its backlogs single-threaded should it ever wait on two things at once. What
  // it shares with the frame distributor is the peer map, behind its own lock, and the connections,
  // whose sending calls are safe from any thread.
  boost::asio::co_spawn(boost::asio::make_strand(blocking),
                        run_audio_distributor(AudioDistributorParams{std::move(audio), std::move(peers), {}}),
                        [](std::exception_ptr e) { log_task_end(streaming_log, "Audio distributor", e); });
}

}  // namespace velarin::host
