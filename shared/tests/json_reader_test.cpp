/*
 * Checks the strict JSON layer with tables of short texts. Whole documents are accepted or refused
 * first, then single values are read into fixed-width integers, and last an object's fields are
 * read in a chain that keeps its first problem. The error texts are tested too, since they carry
 * the place, the wanted type and what was found.
 */
#include "velarin/shared/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace velarin {
namespace {

// The brackets balance, so depth 2 gives "[[]]" and nesting is the sole reason such a text can be
// refused.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseJsonStrict, Documents) {
  struct Case {
    const char* name;
    std::string text;
    const char* error_prefix;  // nullptr: reads
  };
  // Depths kMaxJsonDepth and one more pin both sides of the limit, and the message spells it as
  // 64, so changing the constant means changing these rows. Repeated keys are looked for within
  // one object: siblings may share a key.
  const Case cases[] = {
      {"surrounding whitespace", " \t\n{\"a\":1}\r\n ", nullptr},
      {"trailing data", R"({"a":1} {})", "malformed JSON: "},
      {"trailing garbage", R"({"a":1}x)", "malformed JSON: "},
      {"empty text", "", "malformed JSON: "},
      {"truncated", R"({"a":)", "malformed JSON: "},
      {"repeated key", R"({"a":1,"a":1})", "repeated key \"a\""},
      {"repeated key deep inside arrays", R"({"a":[1,[{"b":{"c":1,"d":2,"c":3}}]]})", "repeated key \"c\""},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", nullptr},
      {"invalid UTF-8", "\"\xff\"", "malformed JSON: "},
      {"number beyond double range", "1e400", "malformed JSON: "},
      {"at the depth limit", nested_arrays(kMaxJsonDepth), nullptr},
      {"beyond the depth limit", nested_arrays(kMaxJsonDepth + 1), "JSON nested deeper than 64 levels"},
      {"very deep input", nested_arrays(200000), "JSON nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto v = parse_json_strict(c.text);
    if (c.error_prefix == nullptr) {
      EXPECT_TRUE(v) << c.name << ": " << (v ? "" : v.message());
    } else {
      ASSERT_FALSE(v) << c.name;
      // Searching backwards from position 0 means "starts with", so the detail after the prefix is
      // free to vary.
      EXPECT_EQ(v.message().rfind(c.error_prefix, 0), 0u) << c.name << ": " << v.message();
    }
  }
}

TEST(ReadValue, IntegersAreRangeCheckedAndToldApartFromFractions) {
  struct Case {
    const char* text;
    const char* u16_error;  // nullptr: reads
  };
  // 65535 and 65536 are the two sides of the 16-bit limit. 2e3 has a whole value but is written as
  // a floating-point number, so it is refused and reported as 2000.0.
  const Case cases[] = {
      {"0", nullptr},
      {"65535", nullptr},
      {"65536", "n: 65536 is out of range for an unsigned 16-bit integer"},
      {"-1", "n: -1 is out of range for an unsigned 16-bit integer"},
      {"1.5", "n: expected an unsigned 16-bit integer, got 1.5"},
      {"2e3", "n: expected an unsigned 16-bit integer, got 2000.0"},
      {"\"7\"", "n: expected an unsigned 16-bit integer, got string"},
      {"true", "n: expected an unsigned 16-bit integer, got boolean"},
      {"null", "n: expected an unsigned 16-bit integer, got null"},
  };
  for (const auto& c : cases) {
    std::uint16_t out = 0;
    auto st = read_value(parse_json_strict(c.text).value(), out, "n");
    if (c.u16_error == nullptr) {
      EXPECT_TRUE(st) << c.text;
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.message(), c.u16_error);
    }
  }
  std::uint64_t big = 0;
  EXPECT_TRUE(read_value(parse_json_strict("18446744073709551615").value(), big, "n"));
  EXPECT_EQ(big, 18446744073709551615ull);
  // One above the 64-bit maximum still parses as a document; it is reading it into the integer
  // that fails.
  EXPECT_FALSE(read_value(parse_json_strict("18446744073709551616").value(), big, "n"));
}

TEST(ObjectReader, FirstProblemWinsAndNamesItsPlace) {
  auto doc = parse_json_strict(R"({"inner":{"flag":1},"list":[{"n":1},{"m":2}]})").value();
  auto reader = ObjectReader::open(doc);
  ASSERT_TRUE(reader);
  bool flag = false;
  std::optional<std::string> missing;
  auto st = reader->field("absent_optional", missing).status();
  EXPECT_TRUE(st);
  EXPECT_FALSE(missing);

  auto inner = ObjectReader::open(doc["inner"], "inner");
  std::uint32_t never = 0;
  // flag holds 1, which is no boolean, and nope is absent as well. The later missing field must
  // not replace the first error.
  st = inner->field("flag", flag).field("nope", never).status();
  EXPECT_EQ(st.message(), "inner.flag: expected a boolean, got integer");

  auto list = ObjectReader::open(doc["list"][1], "list[1]");
  std::uint32_t n = 0;
  EXPECT_EQ(list->field("n", n).status().message(), "list[1]: missing field \"n\"");

  EXPECT_EQ(ObjectReader::open(doc["list"], "list").error().message, "list: expected an object, got array");
}

}  // namespace
}  // namespace velarin
