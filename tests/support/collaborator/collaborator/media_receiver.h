#pragma once
// Everything the collaborator does with one message of the "frames" channel: parse it, put frames
// together, follow the audio block numbering, count. Malformed messages are counted and skipped.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "collaborator/region_assembler.h"
#include "streaming/packets/frame_reassembler.h"
#include "streaming/packets/packet_reader.h"

namespace velarin::collaborator {

struct MediaCounters {
  std::uint64_t messages = 0;
  std::uint64_t malformed = 0;
  std::uint64_t video_chunks = 0;
  std::uint64_t frames_complete = 0;
  std::uint64_t frames_dropped = 0;
  std::uint64_t region_chunks = 0;
  std::uint64_t passes_complete = 0;
  std::uint64_t passes_dropped = 0;
  std::uint64_t audio_blocks = 0;
  std::uint64_t audio_pcm16_blocks = 0;  // of them, in 16-bit samples (when it asked for "pcm16")
  std::uint64_t audio_bytes = 0;
  std::uint64_t audio_unreadable = 0;  // blocks whose payload is not frames × channels samples
  float audio_peak = 0;                // the loudest sample decoded, as a magnitude of full scale
  // Blocks whose first sample is not where the previous block ended (a gap, or a capture restart).
  std::uint64_t audio_discontinuities = 0;
  std::optional<std::uint64_t> last_first_sample;
  std::uint32_t last_audio_frames = 0;
  std::uint32_t last_sample_rate = 0;
  std::uint16_t last_channels = 0;
};

class MediaReceiver {
 public:
  // Returns the frame this message completed, if any; a pass of regions it completed is taken with
  // take_pass.
  std::optional<host::CompleteFrame> on_message(std::span<const std::uint8_t> message);
  std::optional<RegionPass> take_pass() { return std::exchange(pass_, std::nullopt); }
  const MediaCounters& counters() const { return counters_; }

 private:
  void on_audio(const host::AudioPacket& block);

  host::FrameReassembler frames_;
  RegionAssembler regions_;
  std::optional<RegionPass> pass_;
  MediaCounters counters_;
  std::vector<float> samples_;  // the last block's, decoded; keeps its capacity
};

}  // namespace velarin::collaborator
