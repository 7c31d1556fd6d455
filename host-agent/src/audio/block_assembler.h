#pragma once
// Re-cuts the pieces a sound server hands over (any multiple of the frame size) into whole
// blocks of a fixed number of sample frames. Each block is one fresh allocation written once.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "audio/audio_block.h"

namespace velarin::host {

class BlockAssembler {
 public:
  BlockAssembler(std::uint32_t frames_per_block, std::uint32_t bytes_per_frame)
      : frames_per_block_(frames_per_block),
        bytes_per_frame_(bytes_per_frame),
        block_bytes_(std::size_t{frames_per_block} * bytes_per_frame) {}

  std::uint32_t frames_per_block() const { return frames_per_block_; }
  std::size_t block_bytes() const { return block_bytes_; }
  std::size_t pending_bytes() const { return filled_; }

  // Calls emit(AudioBytes, frames_per_block) for every block the piece completes.
  template <class Emit>
  void push(std::span<const std::uint8_t> piece, Emit&& emit) {
    if (block_bytes_ == 0) return;
    while (!piece.empty()) {
      if (!block_) block_ = std::make_shared_for_overwrite<std::uint8_t[]>(block_bytes_);
      const std::size_t n = std::min(piece.size(), block_bytes_ - filled_);
      std::memcpy(block_.get() + filled_, piece.data(), n);
      filled_ += n;
      piece = piece.subspan(n);
      if (filled_ == block_bytes_) {
        filled_ = 0;
        emit(AudioBytes(std::move(block_), block_bytes_), frames_per_block_);
      }
    }
  }

  // The server reported a hole: the partial block no longer joins up with what follows, so it
  // is dropped with the hole. Returns the sample frames lost.
  std::uint64_t skip_hole(std::size_t hole_bytes) {
    const std::uint64_t lost = bytes_per_frame_ == 0 ? 0 : (filled_ + hole_bytes) / bytes_per_frame_;
    filled_ = 0;
    return lost;
  }

 private:
  std::uint32_t frames_per_block_;
  std::uint32_t bytes_per_frame_;
  std::size_t block_bytes_;
  std::shared_ptr<std::uint8_t[]> block_;
  std::size_t filled_ = 0;
};

}  // namespace velarin::host
