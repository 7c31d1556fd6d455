/*
 * Sorts each channel message into video, region, audio or malformed, and keeps running counts of
 * each. Chunks go to the two reassemblers, whose own totals are copied into the counters. A
 * finished frame is returned at once, while a finished pass waits in pass_ for take_pass.
 */
#include "collaborator/media_receiver.h"

#include "streaming/packets/audio_samples.h"

#include <algorithm>
#include <cmath>

namespace velarin::collaborator {

std::optional<host::CompleteFrame> MediaReceiver::on_message(std::span<const std::uint8_t> message) {
  ++counters_.messages;
  const host::MediaPacket packet = host::read_media_packet(message);
  if (const auto* chunk = std::get_if<host::VideoChunk>(&packet)) {
    ++counters_.video_chunks;
    auto frame = frames_.push(*chunk);
    counters_.frames_complete = frames_.frames_complete();
    counters_.frames_dropped = frames_.frames_dropped();
    return frame;
  }
  if (const auto* region = std::get_if<host::RegionChunk>(&packet)) {
    ++counters_.region_chunks;
    // Every region chunk overwrites pass_, usually with nothing, so a finished pass must be taken
    // before the next region chunk arrives.
    pass_ = regions_.push(*region);
    counters_.passes_complete = regions_.passes_complete();
    counters_.passes_dropped = regions_.passes_dropped();
    return std::nullopt;
  }
  if (const auto* block = std::get_if<host::AudioPacket>(&packet)) {
    on_audio(*block);
    return std::nullopt;
  }
  ++counters_.malformed;
  return std::nullopt;
}

void MediaReceiver::on_audio(const host::AudioPacket& block) {
  // A block starting at 960 with 480 frames must be followed by one starting at 1440. The first
  // block has no predecessor and is not compared.
  if (counters_.last_first_sample &&
      *counters_.last_first_sample + counters_.last_audio_frames != block.first_sample) {
    ++counters_.audio_discontinuities;
  }
  ++counters_.audio_blocks;
  if (block.format == host::SampleFormat::pcm16) ++counters_.audio_pcm16_blocks;
  counters_.audio_bytes += block.payload.size();
  if (host::audio_samples(block, samples_)) {
    for (const float s : samples_) counters_.audio_peak = std::max(counters_.audio_peak, std::fabs(s));
  } else if (block.frames > 0) {
    ++counters_.audio_unreadable;
  }
  counters_.last_first_sample = block.first_sample;
  counters_.last_audio_frames = block.frames;
  counters_.last_sample_rate = block.sample_rate;
  counters_.last_channels = block.channels;
}

}  // namespace velarin::collaborator
