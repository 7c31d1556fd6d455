#pragma once
// One block of captured system audio, as the capture hands it to its consumer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace velarin::host {

// Immutable bytes shared by reference: a block travels from the capture to the distributor
// without being copied.
class AudioBytes {
 public:
  AudioBytes() = default;
  AudioBytes(std::shared_ptr<const std::uint8_t[]> bytes, std::size_t size)
      : bytes_(std::move(bytes)), size_(size) {}

  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {bytes_.get(), size_}; }

 private:
  std::shared_ptr<const std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

struct AudioBlock {
  AudioBytes data;                 // the samples exactly as the sound server delivered them
  std::uint64_t first_sample = 0;  // sample frames this capture had counted before this block
  std::uint32_t sample_frames = 0;
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
};

}  // namespace velarin::host
