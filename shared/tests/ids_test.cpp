/*
 * Tests the text forms, random generation, comparison and hashing of the UUID-based ids. Parsing
 * is checked from both sides, with forms that must read as one value and near misses that must
 * fail with the input quoted in the message. Random ids are then used to check the written form
 * and the version and variant bits.
 */
#include "velarin/shared/ids.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace velarin {
namespace {

// The lower-case hyphenated form that to_string must give, whichever accepted form was read.
constexpr const char* kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UuidText, AcceptedFormsReadAsTheSameValue) {
  const char* forms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",          "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7B810-9Dad-11d1-80b4-00c04FD430c8",          "6ba7b8109dad11d180b400c04fd430c8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",        "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
  };
  for (const char* form : forms) {
    auto id = ClientId::parse(form);
    // ASSERT ends the test on a failed parse, so the dereference below only happens on a result
    // that holds an id.
    ASSERT_TRUE(id) << form << ": " << id.message();
    EXPECT_EQ(id->to_string(), kCanonical) << form;
    auto session = SessionId::parse(form);
    ASSERT_TRUE(session) << form;
    EXPECT_EQ(session->to_string(), kCanonical) << form;
  }
}

TEST(UuidText, RejectedForms) {
  const char* forms[] = {
      "",
      "abc",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",    // one digit short
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",  // one digit long
      "6ba7b8109-dad-11d1-80b4-00c04fd430c8",   // hyphen misplaced
      "6ba7b810-9dad-11d1-80b4-00c04fd430cg",   // not hex
      "6ba7b810 9dad 11d1 80b4 00c04fd430c8",   // spaces
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",  // unbalanced brace
      "{6ba7b8109dad11d180b400c04fd430c8}",     // braces wrap only the hyphenated form
      "urn:uuid:{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "urn:uuid:",
      " 6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8\n",
  };
  for (const char* form : forms) {
    auto id = ClientId::parse(form);
    EXPECT_FALSE(id) << form;
    if (!id) {
      // The message must repeat the input unchanged, including the trailing line break or leading
      // space of the last cases.
      EXPECT_EQ(id.message(), std::string("Invalid UUID: ") + form);
    }
  }
}

TEST(UuidText, WrittenFormIs36LowercaseWithHyphensInPlace) {
  for (int i = 0; i < 20; ++i) {
    auto text = ClientId::random().to_string();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
      // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23, which makes 32 + 4
      // = 36 characters.
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(text[pos], '-') << text;
      } else {
        EXPECT_TRUE((text[pos] >= '0' && text[pos] <= '9') || (text[pos] >= 'a' && text[pos] <= 'f')) << text;
      }
    }
    EXPECT_EQ(ClientId::parse(text).value().to_string(), text);
  }
}

TEST(UuidRandom, IsVersion4WithStandardVariantAndDistinct) {
  std::unordered_set<ClientId> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = ClientId::random();
    // The high half of byte 6 holds the version. In byte 8 the mask 0xc0 keeps the top two bits,
    // which must be binary 10 for the standard variant.
    EXPECT_EQ(id.uuid().bytes()[6] >> 4, 4);
    EXPECT_EQ(id.uuid().bytes()[8] & 0xc0, 0x80);
    seen.insert(id);
  }
  // The set drops duplicates, so a repeated id would leave fewer than 100 entries.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Ids, DebugAndDisplayTexts) {
  auto c = ClientId::parse(kCanonical).value();
  auto s = SessionId::parse(kCanonical).value();
  EXPECT_EQ(c.debug(), std::string("ClientId(") + kCanonical + ")");
  EXPECT_EQ(s.debug(), std::string("SessionId(") + kCanonical + ")");
  EXPECT_EQ(fmt::format("peer {} in {}", c, s), fmt::format("peer {} in {}", kCanonical, kCanonical));
}

TEST(Ids, EqualityAndHashingByValue) {
  auto a = ClientId::parse(kCanonical).value();
  // Braces and upper case are only spelling, so both texts must give equal ids with equal hashes,
  // as unordered containers require.
  auto b = ClientId::parse("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}").value();
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<ClientId>{}(a), std::hash<ClientId>{}(b));
  std::unordered_set<ClientId> set{a, b, ClientId::random()};
  // Three ids go in, but a and b are equal and share one entry beside the random one.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(a, ClientId{});
}

}  // namespace
}  // namespace velarin
