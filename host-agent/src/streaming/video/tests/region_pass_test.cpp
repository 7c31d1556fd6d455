/*
 * Encodes a pass of regions from a generated frame, reads each packet back with read_media_packet,
 * and joins the payloads into one JPEG per region. Headers are checked packet by packet while the
 * JPEGs grow, and turbojpeg then confirms that each joined JPEG has its region's size. A second
 * test covers two refusals: a region reaching outside the frame, and an empty list.
 */
#include "streaming/video/region_pass.h"

#include "streaming/packets/packet_reader.h"
#include "streaming/packets/packets.h"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <vector>

namespace velarin::host {
namespace {

// Noise, so that a region's JPEG takes more than one chunk.
CapturedFrame noisy(std::uint32_t width, std::uint32_t height) {
  CapturedFrame frame{PixelBuffer(std::size_t{width} * height * 4), 77, width, height};
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < frame.rgba.size(); ++i) {
    // The fixed starting seed gives the same pixels on every run. The top byte is used because the
    // low bits of such a generator, taken modulo 2^32, repeat after very short cycles.
    seed = seed * 1664525u + 1013904223u;
    frame.rgba[i] = static_cast<std::uint8_t>(seed >> 24);
  }
  return frame;
}

TEST(RegionPass, EachRegionIsItsOwnJpegInChunksUnderThePassSequenceAndBaseAtItsQuality) {
  auto encoder = make_jpeg_encoder();
  const CapturedFrame frame = noisy(640, 480);
  // The first and last regions cover the same pixels and differ only in the flag, so the size
  // comparison at the end measures quality alone.
  const std::vector<PassRegion> regions = {
      {{0, 0, 64, 64}, true}, {{192, 128, 256, 192}, false}, {{0, 0, 64, 64}, false}};
  auto pass = build_region_pass(*encoder, frame, regions, 1000, 990, 90, 40);
  ASSERT_TRUE(pass) << pass.message();

  std::vector<std::vector<std::uint8_t>> jpegs(regions.size());
  std::uint64_t bytes = 0;
  std::size_t last_region = 0;
  for (const PacketBuffer& packet : *pass->packets) {
    const auto b = packet.bytes();
    bytes += b.size();
    const MediaPacket read = read_media_packet(b);
    const auto* r = std::get_if<RegionChunk>(&read);
    ASSERT_NE(r, nullptr) << (std::holds_alternative<MalformedPacket>(read)
                                  ? std::get<MalformedPacket>(read).reason
                                  : std::string_view("not a region chunk"));
    EXPECT_EQ(r->chunk.sequence, 1000u);
    EXPECT_EQ(r->chunk.width, 640u);
    EXPECT_EQ(r->chunk.height, 480u);
    EXPECT_EQ(r->chunk.window_id, 77u);
    EXPECT_EQ(r->base_sequence, 990u);
    const std::size_t index = r->region_index;
    EXPECT_EQ(r->region_count, regions.size());
    ASSERT_LT(index, regions.size());
    EXPECT_GE(index, last_region) << "regions in order, a region's chunks together";
    last_region = index;
    const PixelRect placed{r->x, r->y, r->width, r->height};
    EXPECT_EQ(placed, regions[index].rect);
    // Bytes joined so far divided by the chunk size is the number of full chunks already seen: two
    // full chunks give index 2. This holds only if chunks come in order and each one before the
    // last is full.
    EXPECT_EQ(r->chunk.index, jpegs[index].size() / kChunkSize) << "chunk index";
    jpegs[index].insert(jpegs[index].end(), r->chunk.payload.begin(), r->chunk.payload.end());
    EXPECT_GE(r->chunk.jpeg_size, jpegs[index].size()) << "JPEG size";
  }
  EXPECT_EQ(bytes, pass->bytes);
  EXPECT_GT(pass->packets->size(), regions.size()) << "the large region takes several chunks";

  tjhandle decoder = tjInitDecompress();
  for (std::size_t i = 0; i < regions.size(); ++i) {
    int w = 0, h = 0, subsampling = 0, colourspace = 0;
    ASSERT_EQ(
        tjDecompressHeader3(decoder, jpegs[i].data(), jpegs[i].size(), &w, &h, &subsampling, &colourspace), 0)
        << "region " << i;
    EXPECT_EQ(static_cast<std::uint32_t>(w), regions[i].rect.width);
    EXPECT_EQ(static_cast<std::uint32_t>(h), regions[i].rect.height);
  }
  tjDestroy(decoder);
  EXPECT_LT(jpegs[0].size() * 3, jpegs[2].size() * 2) << "the same pixels rough take far fewer bytes";
}

TEST(RegionPass, APassThatCannotBeEncodedWhollyIsNotBuilt) {
  auto encoder = make_jpeg_encoder();
  const CapturedFrame frame = noisy(128, 128);
  // The second region fits in height (64 + 64 = 128) but ends at x = 64 + 128 = 192 in a frame 128
  // wide. The valid first region must not lead to a partial pass.
  const std::vector<PassRegion> one_outside = {{{0, 0, 64, 64}}, {{64, 64, 128, 64}, true}};
  auto refused = build_region_pass(*encoder, frame, one_outside, 1, 0, 75, 40);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "Region outside the frame");
  auto none = build_region_pass(*encoder, frame, {}, 1, 0, 75, 40);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.message(), "No regions to send");
}

}  // namespace
}  // namespace velarin::host
