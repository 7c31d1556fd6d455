/*
 * Keeps one RGBA picture per window and updates it from JPEG data with TurboJPEG. show_frame sets
 * the base; apply_pass then draws onto it, and each pass must name as its base the sequence the
 * picture stands at. Both go through decode and touch the stored picture after decoding has
 * succeeded.
 */
#include "collaborator/picture_composer.h"

#include <turbojpeg.h>

#include <cstring>
#include <string>

namespace velarin::collaborator {

struct PictureComposer::Decoder {
  // May be null when TurboJPEG cannot start; decode reports that on each call.
  tjhandle handle = tjInitDecompress();
  ~Decoder() {
    if (handle) tjDestroy(handle);
  }
};

PictureComposer::PictureComposer() : decoder_(std::make_unique<Decoder>()) {}
PictureComposer::~PictureComposer() = default;

Result<std::vector<std::uint8_t>> PictureComposer::decode(std::span<const std::uint8_t> jpeg,
                                                          std::uint32_t width, std::uint32_t height) {
  if (!decoder_->handle) return make_error("JPEG decoder unavailable");
  int w = 0, h = 0, subsampling = 0, colourspace = 0;
  auto* bytes = const_cast<unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader3(decoder_->handle, bytes, size, &w, &h, &subsampling, &colourspace) != 0)
    return make_error(std::string("JPEG does not decode: ") + tjGetErrorStr2(decoder_->handle));
  // The output buffer is sized from the stated width and height but written by the JPEG's own, so
  // the two must agree before decoding.
  if (static_cast<std::uint32_t>(w) != width || static_cast<std::uint32_t>(h) != height)
    return make_error("JPEG size differs from its header");
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  if (tjDecompress2(decoder_->handle, bytes, size, rgba.data(), w, w * 4, h, TJPF_RGBA, 0) != 0)
    return make_error(std::string("JPEG does not decode: ") + tjGetErrorStr2(decoder_->handle));
  return rgba;
}

Status PictureComposer::show_frame(std::uint64_t window_id, std::uint32_t sequence, std::uint32_t width,
                                   std::uint32_t height, std::span<const std::uint8_t> jpeg) {
  auto rgba = decode(jpeg, width, height);
  if (!rgba) return rgba.error();
  // Replaces the picture whatever sequence it had, so a frame also recovers a window whose passes
  // no longer apply.
  pictures_[window_id] = Picture{width, height, sequence, std::move(*rgba)};
  return {};
}

Status PictureComposer::apply_pass(const RegionPass& pass) {
  auto found = pictures_.find(pass.window_id);
  if (found == pictures_.end() || found->second.sequence != pass.base_sequence)
    return make_error("Pass does not apply onto the picture held");
  Picture& picture = found->second;
  if (picture.width != pass.window_width || picture.height != pass.window_height)
    return make_error("Pass is for another window size");
  std::vector<std::vector<std::uint8_t>> decoded;
  decoded.reserve(pass.regions.size());
  for (const RegionImage& region : pass.regions) {
    // Added in 64 bits because 32-bit sums could wrap: x = 4294967295 with width 2 would come out
    // as 1 and pass the check.
    if (std::uint64_t{region.x} + region.width > picture.width ||
        std::uint64_t{region.y} + region.height > picture.height)
      return make_error("Region outside the window");
    auto rgba = decode(region.jpeg, region.width, region.height);
    if (!rgba) return rgba.error();
    decoded.push_back(std::move(*rgba));
  }
  for (std::size_t i = 0; i < pass.regions.size(); ++i) {
    const RegionImage& region = pass.regions[i];
    const std::size_t row = std::size_t{region.width} * 4;
    for (std::uint32_t y = 0; y < region.height; ++y) {
      // Offset of the region's row in the picture. With a picture 100 wide and a region at (10,
      // 5), row 2 starts at ((5 + 2) * 100 + 10) * 4 = byte 2840.
      std::memcpy(&picture.rgba[((std::size_t{region.y} + y) * picture.width + region.x) * 4],
                  &decoded[i][y * row], row);
    }
  }
  // The next pass must name this sequence as its base.
  picture.sequence = pass.sequence;
  return {};
}

const Picture* PictureComposer::picture(std::uint64_t window_id) const {
  auto found = pictures_.find(window_id);
  return found == pictures_.end() ? nullptr : &found->second;
}

}  // namespace velarin::collaborator
