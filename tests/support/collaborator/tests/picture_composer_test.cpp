/*
 * Checks how a PictureComposer keeps a picture per window: show_frame sets it from a whole JPEG,
 * and apply_pass draws regions onto it if the pass builds on the sequence held. The tests use
 * single-colour JPEGs and look at a few pixels to see which parts changed. A refused pass or frame
 * must leave the earlier picture and its sequence in place.
 */
#include "collaborator/picture_composer.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <vector>

namespace velarin::collaborator {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One colour, so decoding gives it back within a step or two.
Bytes jpeg_of(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Bytes rgba(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = r;
    rgba[i + 1] = g;
    rgba[i + 2] = b;
    rgba[i + 3] = 255;
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With `out` null, TurboJPEG allocates the buffer itself, which is why it goes back through
  // tjFree. The pitch of 0 means rows are packed without padding.
  const int failed = tjCompress2(handle, rgba.data(), static_cast<int>(width), 0, static_cast<int>(height),
                                 TJPF_RGBA, &out, &size, TJSAMP_420, 90, 0);
  Bytes jpeg;
  // A failed compression yields an empty vector, which the calling test then meets as a JPEG that
  // cannot be used.
  if (!failed) jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

// Allows 3 steps per channel because JPEG is lossy. The point must lie inside the picture, as
// nothing here checks it.
bool near(const Picture& p, std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g,
          std::uint8_t b) {
  // Pixels are stored row by row at four bytes each: (100, 10) in a picture 128 wide starts at
  // byte (10 * 128 + 100) * 4 = 5520.
  const std::uint8_t* px = &p.rgba[(std::size_t{y} * p.width + x) * 4];
  return std::abs(px[0] - r) <= 3 && std::abs(px[1] - g) <= 3 && std::abs(px[2] - b) <= 3;
}

constexpr std::uint64_t kWindow = 42;

TEST(PictureComposer, RegionsAreDrawnOntoTheFrameHeld) {
  PictureComposer composer;
  EXPECT_EQ(composer.picture(kWindow), nullptr);
  ASSERT_TRUE(composer.show_frame(kWindow, 10, 128, 128, jpeg_of(128, 128, 0, 0, 200)).ok());
  // Pass 11 builds on frame 10. Its regions cover the top right and bottom left quarters, so the
  // points at 10 and 100 fall one in each quarter, well away from the borders at 64.
  RegionPass pass{kWindow, 11, 10, 128, 128, {}};
  pass.regions.push_back({64, 0, 64, 64, jpeg_of(64, 64, 200, 0, 0)});
  pass.regions.push_back({0, 64, 64, 64, jpeg_of(64, 64, 0, 200, 0)});
  ASSERT_TRUE(composer.apply_pass(pass).ok());
  const Picture* picture = composer.picture(kWindow);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->sequence, 11u);
  EXPECT_TRUE(near(*picture, 10, 10, 0, 0, 200)) << "untouched";
  EXPECT_TRUE(near(*picture, 100, 10, 200, 0, 0)) << "first region";
  EXPECT_TRUE(near(*picture, 10, 100, 0, 200, 0)) << "second region";
  EXPECT_TRUE(near(*picture, 100, 100, 0, 0, 200)) << "untouched";
}

TEST(PictureComposer, APassThatDoesNotApplyChangesNothing) {
  const Bytes red = jpeg_of(64, 64, 200, 0, 0);
  struct Case {
    const char* what;
    RegionPass pass;
    const char* error;
  };
  // The last two cases put a good region first, covering the pixel tested below; red there would
  // show that a pass was drawn before all of it had been checked. The fourth case fails because
  // 100 + 64 = 164 exceeds the width of 128, the fifth because a 64x64 JPEG is announced as 32x64.
  const Case cases[] = {
      {"onto another picture than the one held",
       {kWindow, 11, 9, 128, 128, {{0, 0, 64, 64, red}}},
       "Pass does not apply onto the picture held"},
      {"for a window without a picture",
       {7, 11, 10, 128, 128, {{0, 0, 64, 64, red}}},
       "Pass does not apply onto the picture held"},
      {"for another window size",
       {kWindow, 11, 10, 256, 128, {{0, 0, 64, 64, red}}},
       "Pass is for another window size"},
      {"a good region, then one reaching outside",
       {kWindow, 11, 10, 128, 128, {{0, 0, 64, 64, red}, {100, 0, 64, 64, red}}},
       "Region outside the window"},
      {"a good region, then one whose JPEG has another size",
       {kWindow, 11, 10, 128, 128, {{0, 0, 64, 64, red}, {64, 0, 32, 64, red}}},
       "JPEG size differs from its header"},
  };
  for (const Case& c : cases) {
    PictureComposer composer;
    ASSERT_TRUE(composer.show_frame(kWindow, 10, 128, 128, jpeg_of(128, 128, 0, 0, 200)).ok());
    const Status applied = composer.apply_pass(c.pass);
    ASSERT_FALSE(applied.ok()) << c.what;
    // The exact message shows that the intended check refused the pass, not some other one.
    EXPECT_EQ(applied.message(), c.error) << c.what;
    const Picture* picture = composer.picture(kWindow);
    EXPECT_EQ(picture->sequence, 10u) << c.what;
    EXPECT_TRUE(near(*picture, 10, 10, 0, 0, 200)) << c.what;
  }
  PictureComposer composer;
  RegionPass garbage{kWindow, 11, 10, 128, 128, {{0, 0, 64, 64, Bytes(100, 0x55)}}};
  ASSERT_TRUE(composer.show_frame(kWindow, 10, 128, 128, jpeg_of(128, 128, 0, 0, 200)).ok());
  const Status applied = composer.apply_pass(garbage);
  ASSERT_FALSE(applied.ok());
  // Only the start is compared, since text that varies with the decoder's complaint may follow it.
  EXPECT_EQ(applied.message().rfind("JPEG does not decode: ", 0), 0u) << applied.message();
  EXPECT_FALSE(composer.show_frame(kWindow, 12, 64, 64, jpeg_of(128, 128, 0, 0, 0)).ok())
      << "a frame whose JPEG is not its stated size";
  EXPECT_EQ(composer.picture(kWindow)->sequence, 10u);
}

}  // namespace
}  // namespace velarin::collaborator
