/*
 * Checks the conversion of B, G, R, A rows into tightly packed R, G, B, A, byte for byte. One
 * table covers whole pictures with padded rows, data that ends early and sources without alpha.
 * The other converts only some regions into a buffer filled with a marker value, so a byte written
 * outside them shows up.
 */
#include "capture/rgba_image.h"

#include <gtest/gtest.h>

#include <vector>

namespace velarin::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ConvertBgraToRgba, Cases) {
  struct Case {
    const char* what;
    std::uint32_t width, height;
    std::size_t bytes_per_row;
    Bytes data;
    bool alpha_from_source;
    Bytes expected;
  };
  // Whole pixels are counted per row from the data that is left. In the padded case 17 bytes are
  // given and row 1 starts at 12, so (17 - 12) / 4 = 1 pixel is converted and the next is zero.
  // With 11 bytes and rows of 8, row 1 has 3 bytes left and both its pixels are zero. Zeroing
  // covers alpha too, even where present pixels are made opaque.
  const Case cases[] = {
      {"one pixel swaps blue and red", 1, 1, 4, {10, 20, 30, 255}, true, {30, 20, 10, 255}},
      {"row padding is dropped",
       2,
       2,
       12,
       {1, 2,  3,  4,  5,  6,  7,  8,  99, 99, 99, 99,  //
        9, 10, 11, 12, 13, 14, 15, 16, 99, 99, 99, 99},
       true,
       {3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13, 16}},
      {"short data leaves the rest zero",
       2,
       2,
       8,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       true,
       {3, 2, 1, 4, 7, 6, 5, 8, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a pixel missing only its last byte is zero", 1, 1, 4, {1, 2, 3}, true, {0, 0, 0, 0}},
      {"short data inside a padded row",
       2,
       2,
       12,
       {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 9, 10, 11, 12, 13},
       true,
       {3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 0, 0, 0, 0}},
      {"no data at all", 1, 2, 4, {}, true, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"width 0 gives an empty buffer", 0, 5, 0, {1, 2, 3, 4}, true, {}},
      {"padding byte becomes opaque alpha",
       2,
       1,
       8,
       {10, 20, 30, 0, 40, 50, 60, 7},
       false,
       {30, 20, 10, 255, 60, 50, 40, 255}},
      {"missing pixels stay transparent also when opaque",
       2,
       1,
       8,
       {10, 20, 30, 0},
       false,
       {30, 20, 10, 255, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto out =
        convert_bgra_to_rgba(RawImage{c.width, c.height, c.bytes_per_row, c.data, c.alpha_from_source});
    EXPECT_EQ(out.width, c.width) << c.what;
    EXPECT_EQ(out.height, c.height) << c.what;
    // PixelBuffer has its own allocator and is thus another vector type, so the bytes are copied
    // into a plain vector to be compared.
    EXPECT_EQ(Bytes(out.pixels.begin(), out.pixels.end()), c.expected) << c.what;
  }
}

// A 3x2 picture whose pixel i is BGRA (i, 10 + i, 20 + i, 30 + i), converted into a buffer that holds
// an older picture (every byte 7): only the regions change, the rest stays as it was.
TEST(ConvertBgraToRgba, PartsOnlyIntoABufferHoldingTheRest) {
  Bytes data;
  for (std::uint8_t i = 0; i < 6; ++i)
    data.insert(data.end(), {i, std::uint8_t(10 + i), std::uint8_t(20 + i), std::uint8_t(30 + i)});
  // The image only views the bytes, so data must stay alive and unchanged while source is used.
  const RawImage source{3, 2, 12, data, true};
  // The expected output of source pixel i: for 4 it is 24, 14, 4, 34.
  const auto rgba = [](std::uint8_t i) {
    return Bytes{std::uint8_t(20 + i), std::uint8_t(10 + i), i, std::uint8_t(30 + i)};
  };
  const Bytes old = {7, 7, 7, 7};
  // Joins pixels in row order, three to a row, so position 4 is the pixel at x 1, y 1.
  const auto picture = [](std::initializer_list<Bytes> pixels) {
    Bytes out;
    for (const Bytes& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<PixelRect> regions;
    std::size_t held_bytes;  // of the buffer given
    Bytes expected;
  };
  // A full picture is 3 x 2 x 4 = 24 bytes. The 8-byte buffer cannot hold the rest of the picture,
  // so its region is ignored and all six pixels are converted. Region {2, 1, 5, 5} is cut to the
  // one pixel at x 2, y 1, which is number 5.
  const Case cases[] = {
      {"nothing changed: the buffer as it was", {}, 24, picture({old, old, old, old, old, old})},
      {"one pixel", {{1, 1, 1, 1}}, 24, picture({old, old, old, old, rgba(4), old})},
      {"two regions", {{0, 0, 1, 2}, {2, 0, 1, 1}}, 24, picture({rgba(0), old, rgba(2), rgba(3), old, old})},
      {"a region reaching past the edges is clipped",
       {{2, 1, 5, 5}},
       24,
       picture({old, old, old, old, old, rgba(5)})},
      {"a region wholly outside: nothing", {{3, 0, 1, 1}}, 24, picture({old, old, old, old, old, old})},
      {"a buffer of another size: all of it",
       {{0, 0, 1, 1}},
       8,
       picture({rgba(0), rgba(1), rgba(2), rgba(3), rgba(4), rgba(5)})},
  };
  for (const Case& c : cases) {
    // The count-and-value form writes 7 into each byte; growing the buffer without a value would
    // leave the bytes unspecified.
    PixelBuffer held(c.held_bytes, 7);
    const auto out = convert_bgra_to_rgba_regions(source, c.regions, std::move(held));
    EXPECT_EQ(out.width, 3u) << c.what;
    EXPECT_EQ(out.height, 2u) << c.what;
    EXPECT_EQ(Bytes(out.pixels.begin(), out.pixels.end()), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace velarin::host
