/*
 * Runs read_frame_ack over a table of texts, expecting the sequence number for an exact
 * acknowledgement and no value for anything else. Malformed, empty and overlong texts must give no
 * value too.
 */
#include "streaming/input_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velarin::host {
namespace {

TEST(ReadFrameAck, OnlyAnExactAcknowledgementIsOne) {
  struct Case {
    const char* what;
    std::string message;
    std::optional<std::uint32_t> expected;
  };
  // 4294967295 is the largest 32-bit number; one more must be refused, not wrapped to 0. 7e0
  // equals 7 but is not written as an integer. The last text has the right keys, and extra keys
  // are allowed, so only its length of over 300 characters rules it out.
  const Case cases[] = {
      {"an acknowledgement", R"({"sequence":7,"type":"Ack"})", 7},
      {"keys in any order, others ignored", R"({"type":"Ack","extra":[1],"sequence":0})", 0},
      {"the largest sequence", R"({"sequence":4294967295,"type":"Ack"})", 4294967295u},
      {"past 32 bits", R"({"sequence":4294967296,"type":"Ack"})", std::nullopt},
      {"negative", R"({"sequence":-1,"type":"Ack"})", std::nullopt},
      {"with a fraction", R"({"sequence":7.5,"type":"Ack"})", std::nullopt},
      {"with an exponent", R"({"sequence":7e0,"type":"Ack"})", std::nullopt},
      {"as text", R"({"sequence":"7","type":"Ack"})", std::nullopt},
      {"without a sequence", R"({"type":"Ack"})", std::nullopt},
      {"type in another case", R"({"sequence":7,"type":"ack"})", std::nullopt},
      {"an input event", R"({"event":{"type":"mouse_move","x":1,"y":2},"type":"input"})", std::nullopt},
      {"not JSON", "{\"sequence\":7,", std::nullopt},
      {"not an object", "[7]", std::nullopt},
      {"empty", "", std::nullopt},
      {"too long to be one", R"({"sequence":7,"type":"Ack","pad":")" + std::string(300, 'x') + "\"}",
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_frame_ack(c.message), c.expected) << c.what;
}

}  // namespace
}  // namespace velarin::host
