/*
 * Checks the packet builders in two ways: against expected bytes written out by hand, which pin
 * the wire layout, and by reading the packets back, which shows that reader and builders agree.
 * Frames are cut into chunks and joined again by the reassembler; a region's payloads are joined
 * by hand. Chunk packets carry the current time, so their stamps are checked against a range or
 * left out, while audio packets hold no time and can be compared whole.
 */
#include "streaming/packets/packets.h"

#include "streaming/packets/audio_samples.h"

#include <gtest/gtest.h>

#include "streaming/packets/frame_reassembler.h"
#include "streaming/packets/packet_reader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

namespace velarin::host {
namespace {

// A header as the reader sees it: in a whole chunk, its payload as long as the header says.
VideoChunk read_header(const ChunkHeader& header, std::size_t payload_size) {
  // A bare header lacks the type byte and payload, and the reader refuses it without them. Callers
  // must pass the payload size that the header's index and JPEG size call for.
  std::vector<std::uint8_t> message{kVideoChunkPacketType};
  message.insert(message.end(), header.begin(), header.end());
  message.resize(message.size() + payload_size);
  const MediaPacket packet = read_media_packet(message);
  // Records the failure without ending the test; the caller then gets a default chunk with zero
  // fields.
  if (const auto* bad = std::get_if<MalformedPacket>(&packet)) ADD_FAILURE() << bad->reason;
  const auto* chunk = std::get_if<VideoChunk>(&packet);
  // Use only the header fields of the result: its payload views `message`, which ends with this
  // call.
  return chunk ? VideoChunk{*chunk} : VideoChunk{};
}

// Reads the clock without unix_millis, so the limits in the test below do not depend on the
// function being checked. Both cut to whole milliseconds, so the comparison holds even within one
// millisecond.
std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(ChunkHeader, WritesEveryFieldBigEndianAtItsOffset) {
  ChunkHeader header;
  // The bytes within most fields differ, so a swapped order or a shifted offset shows. Index
  // 0x0708 is above count 0x0506, which the reader would refuse; the writer checks nothing, so the
  // raw bytes are compared instead.
  write_chunk_header(header, 0x01020304, 0x0506, 0x0708, 1920, 1080, 20000, 0x1122334455667788ULL,
                     0x0000018C2D3E4F50ULL);
  const std::vector<std::uint8_t> expected = {
      0x01, 0x02, 0x03, 0x04,                          // sequence
      0x05, 0x06,                                      // count
      0x07, 0x08,                                      // index
      0x00, 0x00, 0x07, 0x80,                          // width 1920
      0x00, 0x00, 0x04, 0x38,                          // height 1080
      0x00, 0x00, 0x4E, 0x20,                          // JPEG size 20000
      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // window id
      0x00, 0x00, 0x01, 0x8C, 0x2D, 0x3E, 0x4F, 0x50,  // timestamp
  };
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()), expected);
}

TEST(ChunkHeader, BuilderStampsTheWallClock) {
  // The stamp is taken inside the builder, so the test can only bracket it between two readings of
  // the same clock.
  const std::uint64_t before = now_millis();
  const ChunkHeader header = create_chunk_header(7, 3, 2, 1920, 1080, 20000, 42);
  const std::uint64_t after = now_millis();
  // Width 1920 sits at message offsets 9..12, i.e. header offsets 8..11.
  EXPECT_EQ(header[8], 0x00);
  EXPECT_EQ(header[9], 0x00);
  EXPECT_EQ(header[10], 0x07);
  EXPECT_EQ(header[11], 0x80);
  // The header says chunk 2 of 3 for 20000 bytes, so the payload must be the remaining 3616 bytes.
  const std::uint64_t stamp = read_header(header, 20000 - 2 * 8192).timestamp_ms;
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST(Timestamp, MillisecondsSinceEpochAndZeroBeforeIt) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_millis(epoch), 0u);
  EXPECT_EQ(unix_millis(epoch - seconds(1)), 0u);
  // The smallest step before the epoch: cutting to whole seconds gives 0, so only a sign test on
  // the full duration catches it.
  EXPECT_EQ(unix_millis(epoch - nanoseconds(1)), 0u);
  // 123999 microseconds are 123.999 ms, and the result ends in 123: the fraction is cut, not
  // rounded up.
  EXPECT_EQ(unix_millis(epoch + seconds(1'700'000'000) + microseconds(123'999)), 1'700'000'000'123u);

  ChunkHeader header;
  // One chunk of 10 bytes, the least the reader needs to accept the header; a timestamp of 0 is no
  // reason for it to refuse.
  write_chunk_header(header, 1, 1, 0, 2, 2, 10, 9, unix_millis(epoch - hours(24)));
  EXPECT_EQ(read_header(header, 10).timestamp_ms, 0u);
}

// `payloads` lists the expected payload size of each chunk in order; its length is the expected
// chunk count.
struct CutCase {
  const char* name;
  std::uint32_t jpeg_size;
  std::vector<std::size_t> payloads;
};

class ChunkCutting : public ::testing::TestWithParam<CutCase> {};

TEST_P(ChunkCutting, PayloadsAndHeadersCoverTheJpegInOrder) {
  const CutCase& c = GetParam();
  std::vector<std::uint8_t> jpeg(c.jpeg_size);
  std::iota(jpeg.begin(), jpeg.end(), std::uint8_t{0});
  // Fields in order: sequence, width, height, window id, JPEG. The frame only views `jpeg`, which
  // must stay alive while packets are built. The sequence has its top bit set, so a signed
  // conversion on the way would show.
  const ChunkedFrame frame{0xCAFEBABE, 1280, 720, 4711, jpeg};

  const std::uint16_t count = chunk_count(c.jpeg_size);
  // Must stop the test on a mismatch, since the loop below indexes `payloads` up to `count`.
  ASSERT_EQ(count, c.payloads.size());
  FrameReassembler reassembler;
  std::optional<CompleteFrame> joined;
  for (std::uint16_t index = 0; index < count; ++index) {
    const PacketBuffer packet = build_chunk_packet(frame, count, index);
    const auto bytes = packet.bytes();
    // The header adds 37 bytes to each payload: the last chunk of 20000 bytes is 37 + 3616 = 3653
    // bytes long.
    ASSERT_EQ(bytes.size(), kChunkPacketOverhead + c.payloads[index]) << "chunk " << index;
    EXPECT_EQ(bytes[0], 1);
    const MediaPacket read = read_media_packet(bytes);
    const auto* chunk = std::get_if<VideoChunk>(&read);
    ASSERT_NE(chunk, nullptr) << "chunk " << index;
    EXPECT_EQ(chunk->sequence, 0xCAFEBABEu);
    EXPECT_EQ(chunk->count, count);
    EXPECT_EQ(chunk->index, index);
    EXPECT_EQ(chunk->width, 1280u);
    EXPECT_EQ(chunk->height, 720u);
    EXPECT_EQ(chunk->jpeg_size, c.jpeg_size);
    EXPECT_EQ(chunk->window_id, 4711u);
    // Looks at the result of the previous push, so a frame handed out before its last chunk fails
    // here on the next round.
    EXPECT_EQ(joined, std::nullopt) << "complete before its last chunk";
    joined = reassembler.push(*chunk);
  }
  ASSERT_TRUE(joined.has_value());
  // Comparing the joined bytes shows that the cuts neither overlap nor leave a gap.
  EXPECT_EQ(joined->jpeg, jpeg);
}

// The sizes lie around the chunk limit: a single byte, exactly 8192 (37 + 8192 = 8229 bytes), one
// more, which needs a second packet of 37 + 1 = 38, a partial last chunk, and an exact multiple,
// which must not add an empty chunk. The case names become test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ChunkCutting,
    ::testing::Values(CutCase{"one_byte", 1, {1}}, CutCase{"exactly_one_chunk_is_8229_bytes", 8192, {8192}},
                      CutCase{"one_byte_over_gives_a_38_byte_second_chunk", 8193, {8192, 1}},
                      CutCase{"twenty_thousand_bytes_make_three_chunks", 20000, {8192, 8192, 3616}},
                      CutCase{"three_full_chunks", 3 * 8192, {8192, 8192, 8192}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegionPacket, SharesTheChunkHeaderThenPlacesTheRegion) {
  // 8292 bytes make one full chunk and one of 100 bytes, so the test sees the placing fields in a
  // first and in a last chunk.
  std::vector<std::uint8_t> jpeg(8192 + 100);
  std::iota(jpeg.begin(), jpeg.end(), std::uint8_t{3});
  // Fields in order: sequence, base sequence, window id, window width and height, region index and
  // count, x, y, width, height, JPEG. Window size and region size differ, so mixing them up would
  // show.
  const ChunkedRegion region{
      0x01020304, 0x01020300, 0x1122334455667788ULL, 1920, 1080, 2, 5, 0x40, 0x180, 0x80, 0x400, jpeg};
  const std::vector<std::uint8_t> placing = {
      0x01, 0x02, 0x03, 0x00,  // base sequence
      0x00, 0x02,              // region index
      0x00, 0x05,              // region count
      0x00, 0x00, 0x00, 0x40,  // x
      0x00, 0x00, 0x01, 0x80,  // y
      0x00, 0x00, 0x00, 0x80,  // width
      0x00, 0x00, 0x04, 0x00,  // height
  };
  ASSERT_EQ(chunk_count(static_cast<std::uint32_t>(jpeg.size())), 2);
  std::vector<std::uint8_t> joined;
  for (std::uint16_t index = 0; index < 2; ++index) {
    const PacketBuffer packet = build_region_packet(region, 2, index);
    const auto bytes = packet.bytes();
    ASSERT_EQ(bytes.size(), 61u + (index == 0 ? 8192u : 100u));
    EXPECT_EQ(bytes[0], kRegionChunkPacketType);
    // The 24 placing bytes start at offset 37 and must be the same in both chunks.
    EXPECT_TRUE(std::equal(placing.begin(), placing.end(), bytes.begin() + 37));
    const MediaPacket read = read_media_packet(bytes);
    const auto* r = std::get_if<RegionChunk>(&read);
    ASSERT_NE(r, nullptr) << "chunk " << index;
    EXPECT_EQ(r->chunk.sequence, 0x01020304u);
    EXPECT_EQ(r->chunk.count, 2u);
    EXPECT_EQ(r->chunk.index, index);
    EXPECT_EQ(r->chunk.width, 1920u);  // the window's size, not the region's
    EXPECT_EQ(r->chunk.height, 1080u);
    EXPECT_EQ(r->chunk.jpeg_size, jpeg.size());
    EXPECT_EQ(r->chunk.window_id, 0x1122334455667788ULL);
    EXPECT_EQ(r->base_sequence, 0x01020300u);
    EXPECT_EQ((std::array{r->x, r->y, r->width, r->height}),
              (std::array<std::uint32_t, 4>{0x40, 0x180, 0x80, 0x400}));
    // Skips the 61 header bytes, so only JPEG bytes are joined.
    joined.insert(joined.end(), bytes.begin() + 61, bytes.end());
  }
  EXPECT_EQ(joined, jpeg);
}

TEST(AudioPacket, HeaderAndPayloadAreByteExact) {
  // No format is given, so the default float32 and with it type 2 applies. 480 frames × 2 channels
  // × 4 bytes make the 3840.
  const AudioHeader header = create_audio_header(0x0102030405060708ULL, 480, 48000, 2, 3840);
  const std::vector<std::uint8_t> expected = {
      0x02,                                            // type
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // first sample
      0x00, 0x00, 0x01, 0xE0,                          // 480 sample frames
      0x00, 0x00, 0xBB, 0x80,                          // 48000 Hz
      0x00, 0x02,                                      // 2 channels
      0x00, 0x00, 0x0F, 0x00,                          // 3840 payload bytes
  };
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()), expected);

  std::vector<std::uint8_t> samples(3840);
  std::iota(samples.begin(), samples.end(), std::uint8_t{7});
  const PacketBuffer packet = build_audio_packet(0x0102030405060708ULL, 480, 48000, 2, samples);
  const auto bytes = packet.bytes();
  ASSERT_EQ(bytes.size(), 3863u);
  // `expected` covers the 23 header bytes, so this compares the start of the packet with the
  // header built alone; the next line compares the rest.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), bytes.begin() + 23));
}

// The same header under type 4, the samples as little-endian int16 of full scale 32767: clamped,
// rounded, a NaN as silence. Read back, each is within one step of what was captured.
TEST(AudioPacket, Pcm16IsByteExactAndReadsBack) {
  // Ten samples are 5 frames of 2 channels. They include both ends of the range, values beyond
  // them, a NaN, the smallest step and two halves that fall between steps.
  const std::vector<float> captured = {0.0f,  1.0f,          -1.0f,        0.25f, 2.0f,
                                       -3.0f, std::nanf(""), 1.0f / 32767, 0.5f,  -0.5f};
  std::vector<std::uint8_t> float32(captured.size() * 4);
  std::memcpy(float32.data(), captured.data(), float32.size());  // little-endian, as the sound server gives
  const PacketBuffer packet =
      build_audio_packet(0x0102030405060708ULL, 5, 48000, 2, float32, SampleFormat::pcm16);
  // The header stays big-endian while the samples are little-endian: 0.25 × 32767 = 8191.75 rounds
  // to 8192, or 0x2000, written 00 20. The length field counts the converted bytes, 10 × 2 = 20,
  // not the 40 captured ones.
  const std::vector<std::uint8_t> expected = {
      0x04,                                            // type
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // first sample
      0x00, 0x00, 0x00, 0x05,                          // 5 sample frames
      0x00, 0x00, 0xBB, 0x80,                          // 48000 Hz
      0x00, 0x02,                                      // 2 channels
      0x00, 0x00, 0x00, 0x14,                          // 20 payload bytes
      0x00, 0x00, 0xFF, 0x7F, 0x01, 0x80, 0x00, 0x20,  // 0, 32767, -32767, 8192
      0xFF, 0x7F, 0x01, 0x80, 0x00, 0x00, 0x01, 0x00,  // clamped high and low, NaN, one step
      0x00, 0x40, 0x00, 0xC0,                          // 16384 (16383.5 rounds to even), -16384
  };
  const auto bytes = packet.bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);

  const MediaPacket read = read_media_packet(bytes);
  const auto* block = std::get_if<AudioPacket>(&read);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->format, SampleFormat::pcm16);
  std::vector<float> samples;
  ASSERT_TRUE(audio_samples(*block, samples));
  ASSERT_EQ(samples.size(), captured.size());
  for (std::size_t i = 0; i < captured.size(); ++i) {
    // What the conversion keeps of a sample: NaN becomes 0 and values beyond full scale are
    // clamped, so 2.0 is expected back as 1.0.
    const float wanted = std::isnan(captured[i]) ? 0.0f : std::clamp(captured[i], -1.0f, 1.0f);
    // Rounding moves a sample by at most half a step: 0.5 is sent as 16384 and comes back as
    // 16384/32767, about 0.500015.
    EXPECT_NEAR(samples[i], wanted, 1.0f / 32767) << i;
  }
}

TEST(AudioPacket, EmptyBlockIsHeaderOnly) {
  // The empty span may have a null data pointer; the builder copies nothing for it.
  const PacketBuffer packet = build_audio_packet(0, 0, 48000, 2, {});
  ASSERT_EQ(packet.size(), 23u);
  const MediaPacket read = read_media_packet(packet.bytes());
  // A declared length of 0 equals 23 - 23, so the reader takes the bare header as a valid block.
  ASSERT_TRUE(std::holds_alternative<AudioPacket>(read)) << "the length field says no payload";
  EXPECT_TRUE(std::get<AudioPacket>(read).payload.empty());
}

}  // namespace
}  // namespace velarin::host
