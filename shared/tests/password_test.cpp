/*
 * Tests hashing, checking and parsing of session passwords kept as one text: scheme, iteration
 * count, salt and key, joined by dollar signs. Hashes are made at the lowest cost where possible,
 * then checked, taken apart or damaged at chosen places. Checking gives just true or false, while
 * the parser says which part of the same text is wrong.
 */
#include "velarin/shared/password.h"

#include <gtest/gtest.h>

namespace velarin {
namespace {

// The lowest accepted cost keeps the tests quick; the format is the same at any cost.
constexpr std::uint32_t kCheap = kPasswordMinIterations;

TEST(SessionPassword, RightPasswordVerifiesWrongOnesDoNot) {
  auto encoded = hash_session_password("correct horse", kCheap);
  EXPECT_TRUE(verify_session_password("correct horse", encoded));
  // Near misses: nothing, one letter short, a trailing space and another case. Input is neither
  // trimmed nor case-folded.
  for (const char* wrong : {"", "correct hors", "correct horse ", "Correct horse"}) {
    EXPECT_FALSE(verify_session_password(wrong, encoded)) << wrong;
  }
  auto empty = hash_session_password("", kCheap);
  EXPECT_TRUE(verify_session_password("", empty));
  EXPECT_FALSE(verify_session_password(" ", empty));
}

TEST(SessionPassword, DefaultCostAndSelfDescribingForm) {
  auto encoded = hash_session_password("pw");
  EXPECT_EQ(encoded.rfind("pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$", 0), 0u) << encoded;
  EXPECT_TRUE(verify_session_password("pw", encoded));
  // Two hashes of one password differ, so hashing again and comparing texts cannot work; checking
  // needs the salt from the stored text.
  EXPECT_NE(hash_session_password("pw", kCheap), hash_session_password("pw", kCheap)) << "salt must be fresh";
}

TEST(SessionPassword, MalformedEncodingsAreRefusedWithTheReason) {
  auto good = hash_session_password("pw", kCheap);
  // The inner find gives the first dollar sign, the outer one the second, and salt and key follow
  // it.
  auto salt_and_key = good.substr(good.find('$', good.find('$') + 1) + 1);  // "<salt>$<key>"
  auto salt = salt_and_key.substr(0, salt_and_key.find('$'));
  auto key = salt_and_key.substr(salt_and_key.find('$') + 1);
  struct Case {
    std::string encoded;
    const char* mention;  // part of the parse error
  };
  // Rows with a bad count keep salt and key intact, so the count alone is to blame. 999 is just
  // below the minimum, and 4294967296 is 2^32, which would become 0 if cut to 32 bits.
  const Case cases[] = {
      {"", "form"},
      {"pw", "form"},
      {"pbkdf2-sha256", "form"},
      {"pbkdf2-sha1$1000$" + salt_and_key, "form"},
      {"PBKDF2-SHA256$1000$" + salt_and_key, "form"},
      {"pbkdf2-sha256$1000$" + salt_and_key + "$extra", "form"},
      {"pbkdf2-sha256$1000$" + salt, "form"},
      {"pbkdf2-sha256$$" + salt_and_key, "iterations"},
      {"pbkdf2-sha256$0$" + salt_and_key, "iterations"},
      {"pbkdf2-sha256$01000$" + salt_and_key, "iterations"},
      {"pbkdf2-sha256$999$" + salt_and_key, "iterations"},
      {"pbkdf2-sha256$1000001$" + salt_and_key, "iterations"},
      {"pbkdf2-sha256$5000000$" + salt_and_key, "iterations"},
      {"pbkdf2-sha256$4294967296$" + salt_and_key, "iterations"},
      {"pbkdf2-sha256$99999999999999999999$" + salt_and_key, "iterations"},
      {"pbkdf2-sha256$-1000$" + salt_and_key, "iterations"},
      {"pbkdf2-sha256$1e6$" + salt_and_key, "iterations"},
      {"pbkdf2-sha256$1000$$" + key, "salt"},
      {"pbkdf2-sha256$1000$AAAA$" + key, "salt"},  // too short
      {"pbkdf2-sha256$1000$" + salt + "$", "key"},
      {"pbkdf2-sha256$1000$" + salt + "$" + key.substr(0, key.size() - 1), "key"},  // broken padding
      {"pbkdf2-sha256$1000$" + salt + "$" + "!!!!" + key.substr(4), "key"},
      {"pbkdf2-sha256$1000$" + salt + "$AAAA", "key"},                      // too short
      {"pbkdf2-sha256$1000$" + salt + "$" + std::string(400, 'A'), "key"},  // too long
  };
  // The same assembly with nothing broken must verify, or the refusals below would prove little.
  // The literal 1000 has to equal kPasswordMinIterations, the cost good was made with.
  ASSERT_TRUE(verify_session_password("pw", "pbkdf2-sha256$1000$" + salt_and_key));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_FALSE(verify_session_password("pw", c.encoded));
    auto parsed = parse_session_password_hash(c.encoded);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.message().find(c.mention), std::string::npos) << parsed.message();
  }
}

TEST(SessionPassword, ParsingReadsTheCostSaltAndKey) {
  auto cheap = hash_session_password("pw", kCheap);
  auto parsed = parse_session_password_hash(cheap);
  ASSERT_TRUE(parsed) << parsed.message();
  EXPECT_EQ(parsed->iterations, kCheap);
  EXPECT_EQ(parsed->salt.size(), 16u);
  EXPECT_EQ(parsed->key.size(), 32u);
  // The ceiling itself is accepted (only the text is read, nothing is derived).
  auto dearest =
      "pbkdf2-sha256$" + std::to_string(kPasswordMaxIterations) + cheap.substr(cheap.find('$', 14));
  // The scheme name fills positions 0 to 12 and its dollar sign is at 13, so the search from 14
  // found the second one and kept cheap's salt and key.
  auto at_ceiling = parse_session_password_hash(dearest);
  ASSERT_TRUE(at_ceiling) << at_ceiling.message();
  EXPECT_EQ(at_ceiling->iterations, kPasswordMaxIterations);
  EXPECT_EQ(at_ceiling->key, parsed->key);
}

TEST(SessionPassword, TamperedKeyOrSaltFails) {
  auto good = hash_session_password("pw", kCheap);
  // The first position lies in the key, ahead of its last character and the padding sign, where a
  // base64 character carries six full bits, so changing it changes the key. The second lies in the
  // salt: with a count of 1000 the second dollar sign is at 18, which gives position 20.
  for (std::size_t pos : {good.size() - 3, good.find('$', 15) + 2}) {
    auto bad = good;
    bad[pos] = bad[pos] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify_session_password("pw", bad)) << bad;
  }
}

}  // namespace
}  // namespace velarin
