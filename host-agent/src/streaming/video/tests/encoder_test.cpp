#include "streaming/video/frame_encoder.h"

#include <turbojpeg.h>

#include <gtest/gtest.h>

namespace velarin::host {
namespace {

CapturedFrame gradient(std::uint32_t width, std::uint32_t height) {
  CapturedFrame frame{PixelBuffer(std::size_t{width} * height * 4), 1, width, height};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &frame.rgba[(std::size_t{y} * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 200;
      p[3] = 0;  // alpha must not matter
    }
  }
  return frame;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

Decoded decode(std::span<const std::uint8_t> jpeg) {
  Decoded out;
  tjhandle h = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsamp, &colorspace),
            0);
  out.rgb.resize(std::size_t(out.width) * out.height * 3);
  EXPECT_EQ(tjDecompress2(h, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0),
            0);
  tjDestroy(h);
  return out;
}

TEST(JpegEncoder, RefusesPixelsShorterThanTheImage) {
  auto encoder = make_jpeg_encoder();
  CapturedFrame frame{PixelBuffer(15, 0x80), 1, 2, 2};
  auto short_result = encoder->compress_frame(frame, 75);
  ASSERT_FALSE(short_result);
  EXPECT_EQ(short_result.message(), "Failed to create image buffer");

  frame.rgba.resize(16, 0x80);
  EXPECT_TRUE(encoder->compress_frame(frame, 75));
  frame.rgba.resize(64, 0x80);
  EXPECT_TRUE(encoder->compress_frame(frame, 75)) << "extra bytes are ignored";

  CapturedFrame huge{PixelBuffer(16), 1, 0xFFFFFFFF, 0xFFFFFFFF};
  auto overflow = encoder->compress_frame(huge, 75);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.message(), "Failed to create image buffer");
}

TEST(JpegEncoder, EncodesTheRgbOfFourBytePixelsAndReusesItsBuffer) {
  auto encoder = make_jpeg_encoder();
  const CapturedFrame frame = gradient(1280, 720);
  auto jpeg = encoder->compress_frame(frame, 90);
  ASSERT_TRUE(jpeg) << jpeg.message();
  const std::uint8_t* first_buffer = jpeg->data();
  const Decoded image = decode(*jpeg);
  ASSERT_EQ(image.width, 1280);
  ASSERT_EQ(image.height, 720);
  for (auto [x, y] : {std::pair{10, 10}, std::pair{640, 300}, std::pair{1000, 700}}) {
    const std::uint8_t* rgb = &image.rgb[(std::size_t(y) * 1280 + x) * 3];
    EXPECT_NEAR(rgb[0], x & 0xFF, 12) << x << "," << y;
    EXPECT_NEAR(rgb[1], y & 0xFF, 12) << x << "," << y;
    EXPECT_NEAR(rgb[2], 200, 12) << x << "," << y;
  }

  auto low = encoder->compress_frame(frame, 30);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->data(), first_buffer) << "the output buffer lives across frames";
  EXPECT_LT(low->size(), decode(*low).rgb.size());
}

TEST(JpegEncoder, ARegionIsEncodedFromThePixelsWhereItLies) {
  auto encoder = make_jpeg_encoder();
  const CapturedFrame frame = gradient(640, 480);
  auto jpeg = encoder->compress_region(frame, {128, 64, 192, 100}, 90);
  ASSERT_TRUE(jpeg) << jpeg.message();
  const Decoded image = decode(*jpeg);
  ASSERT_EQ(image.width, 192);
  ASSERT_EQ(image.height, 100);
  for (auto [x, y] : {std::pair{5, 5}, std::pair{100, 50}, std::pair{186, 94}}) {
    const std::uint8_t* rgb = &image.rgb[(std::size_t(y) * 192 + x) * 3];
    EXPECT_NEAR(rgb[0], (128 + x) & 0xFF, 12) << x << "," << y;
    EXPECT_NEAR(rgb[1], (64 + y) & 0xFF, 12) << x << "," << y;
  }

  struct Case {
    const char* what;
    PixelRect region;
  };
  const Case outside[] = {
      {"past the right edge", {600, 0, 41, 10}},
      {"past the bottom edge", {0, 400, 10, 81}},
      {"no width", {0, 0, 0, 10}},
      {"no height", {0, 0, 10, 0}},
      {"far off, where a sum would wrap", {0xFFFFFFF0, 0, 0x20, 10}},
  };
  for (const Case& c : outside) {
    auto refused = encoder->compress_region(frame, c.region, 90);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.message(), "Region outside the frame") << c.what;
  }
  EXPECT_TRUE(encoder->compress_region(frame, {0, 0, 640, 480}, 90)) << "the whole frame is a region too";
}

TEST(JpegEncoder, EncoderErrorsCarryTheEncodersText) {
  auto encoder = make_jpeg_encoder();
  CapturedFrame empty{{}, 1, 0, 0};
  auto result = encoder->compress_frame(empty, 75);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.message().empty());
}

}  // namespace
}  // namespace velarin::host
