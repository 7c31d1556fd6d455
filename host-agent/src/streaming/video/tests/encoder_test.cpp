/*
 * Checks JPEG encoding by compressing synthetic four-byte pixels and decoding the result again
 * with TurboJPEG. Most tests go through the encoder from make_jpeg_encoder, for a whole frame or a
 * region of one; one drives FittedJpegCompressor directly, with raw pixels and an output span it
 * supplies. A successful encode gives a view into a buffer that the encoder uses again, so a
 * result has to be decoded or copied before the next encode.
 */
#include "streaming/video/fitted_jpeg.h"
#include "streaming/video/frame_encoder.h"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace velarin::host {
namespace {

// Red holds x and green holds y, each modulo 256, so a wrong offset, stride or channel order shows
// up as a wrong colour: the pixel at (300, 10) is 44, 10, 200.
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

// Failures are reported with EXPECT, which does not stop the function, so callers assert the size
// before they index into rgb.
Decoded decode(std::span<const std::uint8_t> jpeg) {
  Decoded out;
  tjhandle h = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsamp, &colorspace),
            0);
  // The header has to be read first: its width and height decide how much room the decompressor
  // needs here.
  out.rgb.resize(std::size_t(out.width) * out.height * 3);
  // A pitch of 0 means rows packed without padding, so pixel (x, y) starts at (y * width + x) * 3.
  EXPECT_EQ(tjDecompress2(h, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0),
            0);
  tjDestroy(h);
  return out;
}

TEST(JpegEncoder, RefusesPixelsShorterThanTheImage) {
  auto encoder = make_jpeg_encoder();
  // A 2 by 2 image needs 2 * 2 * 4 = 16 bytes, so 15 is one short of the boundary.
  CapturedFrame frame{PixelBuffer(15, 0x80), 1, 2, 2};
  auto short_result = encoder->compress_frame(frame, 75, JpegCoding::standard);
  ASSERT_FALSE(short_result);
  EXPECT_EQ(short_result.message(), "Failed to create image buffer");

  frame.rgba.resize(16, 0x80);
  EXPECT_TRUE(encoder->compress_frame(frame, 75, JpegCoding::standard));
  frame.rgba.resize(64, 0x80);
  EXPECT_TRUE(encoder->compress_frame(frame, 75, JpegCoding::standard)) << "extra bytes are ignored";

  // The byte count would be 2^66 - 2^35 + 4, more than 64 bits hold, so the length check must not
  // rely on a wrapped product.
  CapturedFrame huge{PixelBuffer(16), 1, 0xFFFFFFFF, 0xFFFFFFFF};
  auto overflow = encoder->compress_frame(huge, 75, JpegCoding::standard);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.message(), "Failed to create image buffer");
}

TEST(JpegEncoder, EncodesTheRgbOfFourBytePixelsAndReusesItsBuffer) {
  auto encoder = make_jpeg_encoder();
  const CapturedFrame frame = gradient(1280, 720);
  auto jpeg = encoder->compress_frame(frame, 90, JpegCoding::standard);
  ASSERT_TRUE(jpeg) << jpeg.message();
  const std::uint8_t* first_buffer = jpeg->data();
  // Decoded before the second encode below, which writes over the bytes that jpeg points to.
  const Decoded image = decode(*jpeg);
  ASSERT_EQ(image.width, 1280);
  ASSERT_EQ(image.height, 720);
  // The points keep clear of the columns and rows where the gradient drops from 255 to 0, as lossy
  // coding blurs such an edge beyond the tolerance of 12. For (640, 300) the expected red is 128
  // and green 44.
  for (auto [x, y] : {std::pair{10, 10}, std::pair{640, 300}, std::pair{1000, 700}}) {
    const std::uint8_t* rgb = &image.rgb[(std::size_t(y) * 1280 + x) * 3];
    EXPECT_NEAR(rgb[0], x & 0xFF, 12) << x << "," << y;
    EXPECT_NEAR(rgb[1], y & 0xFF, 12) << x << "," << y;
    EXPECT_NEAR(rgb[2], 200, 12) << x << "," << y;
  }

  auto low = encoder->compress_frame(frame, 30, JpegCoding::standard);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->data(), first_buffer) << "the output buffer lives across frames";
  EXPECT_LT(low->size(), decode(*low).rgb.size());
}

TEST(JpegEncoder, ARegionIsEncodedFromThePixelsWhereItLies) {
  auto encoder = make_jpeg_encoder();
  const CapturedFrame frame = gradient(640, 480);
  auto jpeg = encoder->compress_region(frame, {128, 64, 192, 100}, 90, JpegCoding::standard);
  ASSERT_TRUE(jpeg) << jpeg.message();
  const Decoded image = decode(*jpeg);
  ASSERT_EQ(image.width, 192);
  ASSERT_EQ(image.height, 100);
  for (auto [x, y] : {std::pair{5, 5}, std::pair{100, 50}, std::pair{186, 94}}) {
    const std::uint8_t* rgb = &image.rgb[(std::size_t(y) * 192 + x) * 3];
    // The region's origin is added back: its pixel (100, 50) is (228, 114) in the frame. Pixels
    // taken from the frame's top left corner would miss by 128 and 64.
    EXPECT_NEAR(rgb[0], (128 + x) & 0xFF, 12) << x << "," << y;
    EXPECT_NEAR(rgb[1], (64 + y) & 0xFF, 12) << x << "," << y;
  }

  struct Case {
    const char* what;
    PixelRect region;
  };
  // Each edge case is one pixel too far: 600 + 41 = 641 and 400 + 81 = 481. In the last,
  // 0xFFFFFFF0 + 0x20 wraps to 16 in 32 bits, which would look as if it were inside.
  const Case outside[] = {
      {"past the right edge", {600, 0, 41, 10}},
      {"past the bottom edge", {0, 400, 10, 81}},
      {"no width", {0, 0, 0, 10}},
      {"no height", {0, 0, 10, 0}},
      {"far off, where a sum would wrap", {0xFFFFFFF0, 0, 0x20, 10}},
  };
  for (const Case& c : outside) {
    auto refused = encoder->compress_region(frame, c.region, 90, JpegCoding::standard);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.message(), "Region outside the frame") << c.what;
  }
  EXPECT_TRUE(encoder->compress_region(frame, {0, 0, 640, 480}, 90, JpegCoding::standard))
      << "the whole frame is a region too";
}

// The frame marker a JPEG starts its picture with: 0xc0 baseline, 0xc2 progressive; 0 with none.
int frame_marker(std::span<const std::uint8_t> jpeg) {
  // Written as i + 1 < size so that an empty span ends the loop at once, where size - 1 would
  // wrap. Coded picture data cannot match by chance, as JPEG follows an 0xff there with a zero or
  // a restart marker.
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) return jpeg[i + 1];
  }
  return 0;
}

// Fitted tables give exactly the pixels of standard ones (the same blocks, quantised alike), in fewer
// bytes where most blocks are flat: lanes with a few bars across them, as a workstation's meters.
TEST(JpegEncoder, FittedTablesGiveTheSamePixelsInFewerBytesOnFlatContent) {
  CapturedFrame frame{PixelBuffer(std::size_t{256} * 512 * 4), 1, 256, 512};
  for (std::uint32_t y = 0; y < 512; ++y) {
    for (std::uint32_t x = 0; x < 256; ++x) {
      std::uint8_t* p = &frame.rgba[(std::size_t{y} * 256 + x) * 4];
      // Bars fill rows 40 to 47 of each 60 and change length from row to row: 200 pixels at y =
      // 40, 237 at 41, 18 at 42.
      const bool bar = y % 60 >= 40 && y % 60 < 48 && x < (y * 37) % 256;
      p[0] = bar ? 60 : 46;
      p[1] = bar ? 207 : 48;
      p[2] = bar ? 90 : 55;
      p[3] = 255;
    }
  }
  auto encoder = make_jpeg_encoder();
  const PixelRect region{0, 0, 256, 512};
  auto baseline = encoder->compress_region(frame, region, 40, JpegCoding::standard);
  ASSERT_TRUE(baseline) << baseline.message();
  // Copied because the next encode reuses the buffer, and these bytes are compared twice more
  // below.
  const std::vector<std::uint8_t> baseline_bytes(baseline->begin(), baseline->end());
  auto fitted = encoder->compress_region(frame, region, 40, JpegCoding::fitted);
  ASSERT_TRUE(fitted) << fitted.message();
  EXPECT_EQ(frame_marker(baseline_bytes), 0xc0);
  EXPECT_EQ(frame_marker(*fitted), 0xc0) << "still baseline: any decoder reads it";
  EXPECT_LT(fitted->size() * 4, baseline_bytes.size() * 3) << "a quarter fewer bytes at least";

  const Decoded a = decode(baseline_bytes), b = decode(*fitted);
  ASSERT_EQ(a.rgb.size(), b.rgb.size());
  EXPECT_EQ(a.rgb, b.rgb);

  auto again = encoder->compress_region(frame, region, 40, JpegCoding::standard);
  ASSERT_TRUE(again) << again.message();
  EXPECT_TRUE(std::equal(again->begin(), again->end(), baseline_bytes.begin(), baseline_bytes.end()))
      << "a fitted encode leaves nothing behind for the next standard one";
}

// The library's errors come back as values, and the compressor is whole again after one.
TEST(JpegEncoder, FittedCompressorRecoversFromAnOutputThatIsTooSmall) {
  std::vector<std::uint8_t> pixels(std::size_t{64} * 64 * 4);
  // Each byte is 138 further on than the last, modulo 251, which makes a busy picture that does
  // not shrink into the 100 bytes offered first.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7919 % 251);
  FittedJpegCompressor compressor;
  std::vector<std::uint8_t> out(64 * 64 * 8);
  auto cramped = compressor.compress(pixels.data(), 64, 64, 64 * 4, 90, std::span(out).first(100));
  ASSERT_FALSE(cramped);
  EXPECT_EQ(cramped.message(), "JPEG larger than its buffer");
  // A second failure of another kind, zero width, on the same compressor before it has to succeed.
  auto refused = compressor.compress(pixels.data(), 0, 64, 64 * 4, 90, out);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.message().empty());
  auto whole = compressor.compress(pixels.data(), 64, 64, 64 * 4, 90, out);
  ASSERT_TRUE(whole) << whole.message();
  // The compressor returns a byte count, and only that much of out is the JPEG.
  const Decoded d = decode(std::span(out).first(*whole));
  EXPECT_EQ(d.width, 64);
  EXPECT_EQ(d.height, 64);
}

TEST(JpegEncoder, EncoderErrorsCarryTheEncodersText) {
  auto encoder = make_jpeg_encoder();
  // A 0 by 0 image needs 0 bytes, so the empty buffer is not too short for it and the size itself
  // has to be refused.
  CapturedFrame empty{{}, 1, 0, 0};
  auto result = encoder->compress_frame(empty, 75, JpegCoding::standard);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.message().empty());
}

}  // namespace
}  // namespace velarin::host
