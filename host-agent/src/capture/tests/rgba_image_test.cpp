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
    EXPECT_EQ(Bytes(out.pixels.begin(), out.pixels.end()), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace velarin::host
