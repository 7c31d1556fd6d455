#pragma once
// Baseline JPEG whose Huffman tables are fitted to the picture at hand (one more pass over its
// coefficients). On a workstation's regions (flat lanes, meters, text) most blocks are empty: with the
// standard tables each costs five or six bits, with fitted ones one or two, for a fraction of the time
// progressive scans take, and any decoder reads the result.

#include "velarin/shared/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace velarin::host {

class FittedJpegCompressor {
 public:
  FittedJpegCompressor();
  ~FittedJpegCompressor();
  FittedJpegCompressor(const FittedJpegCompressor&) = delete;
  FittedJpegCompressor& operator=(const FittedJpegCompressor&) = delete;

  // Compresses `height` rows of `width` 4-byte RGBX pixels, `pitch` bytes apart, from `first`, at 4:2:0,
  // into `out`; returns how many bytes were written. Fails when the JPEG would not fit in `out`.
  Result<std::size_t> compress(const std::uint8_t* first, int width, int height, std::size_t pitch,
                               int quality, std::span<std::uint8_t> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velarin::host
