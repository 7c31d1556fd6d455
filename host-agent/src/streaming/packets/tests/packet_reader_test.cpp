/*
 * Checks the reader against messages built by the fixtures, not by the packet builders, so that a
 * mistake shared by writer and reader would still show. Two tests read one video and one audio
 * header field by field. Another passes audio blocks on to audio_samples, which applies the
 * sample-count rule the reader leaves open. The last runs a table of good and malformed messages
 * and compares the resulting kind or the exact reason.
 */
#include "streaming/packets/packet_reader.h"

#include "streaming/packets/audio_samples.h"

#include <gtest/gtest.h>

#include "testing/packet_fixtures.h"

namespace velarin::host {
namespace {
using namespace velarin::host::testing;

TEST(MediaPackets, VideoChunkHeaderIsReadBigEndian) {
  ChunkFields fields;
  fields.count = 3;
  // Index 2 is the last of three chunks, so its payload must be 20000 - 2 × 8192 = 3616 bytes, or
  // the reader refuses the message.
  fields.index = 2;
  fields.jpeg_size = 20000;
  const auto message = chunk_message(fields, std::vector<std::uint8_t>(3616, 9));
  ASSERT_EQ(message.size(), 37u + 3616u);
  // The width starts at offset 9. Looking at the raw bytes first shows that the fixture itself
  // writes big-endian; otherwise two equal mistakes could cancel out.
  EXPECT_EQ(message[9], 0x00);  // width 1920 as 00 00 07 80
  EXPECT_EQ(message[11], 0x07);
  EXPECT_EQ(message[12], 0x80);

  const auto packet = read_media_packet(message);
  const auto* chunk = std::get_if<VideoChunk>(&packet);
  ASSERT_NE(chunk, nullptr);
  // Sequence, width, height, window id and timestamp are not set above, so these expectations
  // depend on the defaults of ChunkFields.
  EXPECT_EQ(chunk->sequence, 7u);
  EXPECT_EQ(chunk->count, 3u);
  EXPECT_EQ(chunk->index, 2u);
  EXPECT_EQ(chunk->width, 1920u);
  EXPECT_EQ(chunk->height, 1080u);
  EXPECT_EQ(chunk->jpeg_size, 20000u);
  EXPECT_EQ(chunk->window_id, 0x1122334455667788ull);
  EXPECT_EQ(chunk->timestamp_ms, 1700000000123ull);
  EXPECT_EQ(chunk->payload.size(), 3616u);
  // Same address, not just same bytes: the payload is a view into the message, starting right
  // after the 37 header bytes.
  EXPECT_EQ(chunk->payload.data(), message.data() + 37);
}

TEST(MediaPackets, AudioBlockHeaderIsReadBigEndian) {
  // The last two arguments are the declared payload length and the bytes really carried. The cases
  // below set them apart to make malformed blocks; an optional further argument is the packet
  // type.
  const auto message = audio_message(0x0102030405060708ull, 480, 48000, 2, 3840, 3840);
  ASSERT_EQ(message.size(), 3863u);
  // The length field covers offsets 19 to 22: 3840 is 00 00 0F 00, so the 0F sits at 21.
  EXPECT_EQ(message[19], 0x00);
  EXPECT_EQ(message[21], 0x0f);
  const auto packet = read_media_packet(message);
  const auto* block = std::get_if<AudioPacket>(&packet);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->first_sample, 0x0102030405060708ull);
  EXPECT_EQ(block->frames, 480u);
  EXPECT_EQ(block->sample_rate, 48000u);
  EXPECT_EQ(block->channels, 2u);
  EXPECT_EQ(block->payload.size(), 3840u);
}

// What a collaborator plays: samples only when the payload holds exactly frames × channels of its format.
TEST(MediaPackets, AudioSamplesOfEitherFormat) {
  // Expected `samples` counts all channels: 480 frames × 2 channels = 960, which takes 3840 bytes
  // as float32 and 1920 as pcm16.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> message;
    bool readable;
    std::size_t samples;
  };
  const Case cases[] = {
      {"float32: 4 bytes a sample", audio_message(0, 480, 48000, 2, 3840, 3840), true, 960},
      {"pcm16: 2 bytes a sample", audio_message(0, 480, 48000, 2, 1920, 1920, 4), true, 960},
      {"pcm16 with float32's length", audio_message(0, 480, 48000, 2, 3840, 3840, 4), false, 0},
      {"float32 with pcm16's length", audio_message(0, 480, 48000, 2, 1920, 1920), false, 0},
      {"no frames: no samples, nothing amiss", audio_message(0, 0, 48000, 2, 0, 0, 4), true, 0},
      {"frames without their samples", audio_message(0, 1, 48000, 2, 0, 0, 4), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto packet = read_media_packet(c.message);
    const auto* block = std::get_if<AudioPacket>(&packet);
    // The reader accepts every row, even the unreadable ones, because declared and carried lengths
    // agree. Only audio_samples compares them with frames × channels.
    ASSERT_NE(block, nullptr);
    // Starts with a leftover sample, so a block that is refused or empty must also clear the
    // vector to pass.
    std::vector<float> out{1.0f};
    const bool read = audio_samples(*block, out);
    EXPECT_EQ(read, c.readable);
    EXPECT_EQ(out.size(), c.samples);
  }
}

struct Case {
  const char* name;
  std::vector<std::uint8_t> message;
  const char* kind;  // "video", "audio", "audio pcm16", "region" or the malformed reason
};

std::vector<Case> cases() {
  // Declared JPEG size and real payload length are separate arguments, so a row can make them
  // disagree.
  auto chunk = [](std::uint16_t count, std::uint16_t index, std::uint32_t size, std::size_t payload) {
    ChunkFields s;
    s.count = count;
    s.index = index;
    s.jpeg_size = size;
    return chunk_message(s, std::vector<std::uint8_t>(payload, 1));
  };
  // Cuts a well-formed message down to its first n bytes, for headers that end too early.
  auto truncated = [](std::vector<std::uint8_t> m, std::size_t n) {
    m.resize(n);
    return m;
  };
  // Each malformed row is meant to reach one particular check, so the fields tested earlier must
  // be right. For index 2 of 2, the payload is 10000 - 8192 = 1808 bytes, correct for the last
  // chunk, which leaves only the index wrong. Cut headers stop one byte short: 36 of 37, 22 of 23,
  // 60 of 61. The region rows count on the ChunkFields defaults describing a single chunk of 100
  // bytes.
  return {
      {"one full chunk of exactly 8192 bytes", chunk(1, 0, 8192, 8192), "video"},
      {"second chunk of 8193 bytes carries one byte", chunk(2, 1, 8193, 1), "video"},
      {"empty message", {}, "empty message"},
      {"unknown type byte", {5, 0, 0, 0}, "unknown packet type"},
      {"type byte zero", std::vector<std::uint8_t>(40, 0), "unknown packet type"},
      {"video header cut short", truncated(chunk(1, 0, 10, 10), 36), "video chunk shorter than its header"},
      {"video header without payload", truncated(chunk(1, 0, 10, 10), 37),
       "chunk payload length does not match JPEG size"},
      {"chunk count zero", chunk(0, 0, 10, 10), "chunk count is zero"},
      {"chunk index equal to count", chunk(2, 2, 10000, 1808), "chunk index not below chunk count"},
      {"JPEG size zero", chunk(1, 0, 0, 0), "JPEG size is zero"},
      {"count disagrees with JPEG size", chunk(3, 0, 8192, 8192), "chunk count does not match JPEG size"},
      {"first chunk shorter than 8192", chunk(2, 0, 8193, 8191),
       "chunk payload length does not match JPEG size"},
      {"last chunk longer than the rest of the JPEG", chunk(2, 1, 8193, 2),
       "chunk payload length does not match JPEG size"},
      {"audio header cut short", truncated(audio_message(0, 1, 48000, 2, 8, 8), 22),
       "audio packet shorter than its header"},
      {"audio declares more than it carries", audio_message(0, 480, 48000, 2, 3840, 3839),
       "audio payload length does not match message"},
      {"audio declares less than it carries", audio_message(0, 480, 48000, 2, 3840, 3841),
       "audio payload length does not match message"},
      {"audio with empty payload", audio_message(5, 0, 48000, 2, 0, 0), "audio"},
      {"16-bit audio", audio_message(0, 480, 48000, 2, 1920, 1920, 4), "audio pcm16"},
      {"16-bit audio header cut short", truncated(audio_message(0, 1, 48000, 2, 4, 4, 4), 22),
       "audio packet shorter than its header"},
      {"16-bit audio declares more than it carries", audio_message(0, 480, 48000, 2, 1920, 1919, 4),
       "audio payload length does not match message"},
      {"region chunk", region_message(ChunkFields{}, RegionFields{}, std::vector<std::uint8_t>(100, 1)),
       "region"},
      {"region header cut short", truncated(region_message(ChunkFields{}, RegionFields{}, {}), 60),
       "region chunk shorter than its header"},
      {"region payload checked as a chunk's",
       region_message(ChunkFields{}, RegionFields{}, std::vector<std::uint8_t>(99, 1)),
       "chunk payload length does not match JPEG size"},
      {"region index equal to count",
       region_message(ChunkFields{}, RegionFields{.index = 2, .count = 2}, std::vector<std::uint8_t>(100, 1)),
       "region index not below region count"},
  };
}

TEST(MediaPackets, ClassifiesEveryMessage) {
  // The vector returned by cases() lives until the loop ends, so the messages outlast the spans
  // read from them.
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto packet = read_media_packet(c.message);
    // A packet holds one alternative, so one branch sets `kind`. An alternative without a branch
    // would leave it empty and fail the comparison.
    std::string kind;
    if (std::holds_alternative<VideoChunk>(packet)) kind = "video";
    if (const auto* audio = std::get_if<AudioPacket>(&packet))
      kind = audio->format == SampleFormat::pcm16 ? "audio pcm16" : "audio";
    if (std::holds_alternative<RegionChunk>(packet)) kind = "region";
    // The reason text itself is compared, so rewording one in the reader needs the same change in
    // the table.
    if (const auto* bad = std::get_if<MalformedPacket>(&packet)) kind = bad->reason;
    EXPECT_EQ(kind, c.kind);
  }
}

}  // namespace
}  // namespace velarin::host
