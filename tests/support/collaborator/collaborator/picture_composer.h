#pragma once
// A collaborator's picture of each shared window, put together from whole frames and passes of changed
// regions. A pass is drawn whole or not at all: every region is decoded first, and a pass that does
// not apply onto the picture held (another base, another size, a region outside the window, a JPEG
// that does not decode to its stated size) changes nothing.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "collaborator/region_pass.h"
#include "velarin/shared/result.h"

namespace velarin::collaborator {

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t sequence = 0;      // of the frame or pass it stands as of
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom
};

class PictureComposer {
 public:
  PictureComposer();
  ~PictureComposer();
  PictureComposer(const PictureComposer&) = delete;
  PictureComposer& operator=(const PictureComposer&) = delete;

  // A whole frame replaces the window's picture.
  Status show_frame(std::uint64_t window_id, std::uint32_t sequence, std::uint32_t width,
                    std::uint32_t height, std::span<const std::uint8_t> jpeg);
  Status apply_pass(const RegionPass& pass);
  // Null before the window's first frame.
  const Picture* picture(std::uint64_t window_id) const;

 private:
  Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> jpeg, std::uint32_t width,
                                           std::uint32_t height);

  struct Decoder;
  std::unique_ptr<Decoder> decoder_;
  std::map<std::uint64_t, Picture> pictures_;
};

}  // namespace velarin::collaborator
