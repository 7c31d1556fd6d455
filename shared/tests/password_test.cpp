#include "velarin/shared/password.h"

#include <gtest/gtest.h>

namespace velarin {
namespace {

// The lowest accepted cost keeps the tests quick; the format is the same at any cost.
constexpr std::uint32_t kCheap = kPasswordMinIterations;

TEST(SessionPassword, RightPasswordVerifiesWrongOnesDoNot) {
  auto encoded = hash_session_password("correct horse", kCheap);
  EXPECT_TRUE(verify_session_password("correct horse", encoded));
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
  EXPECT_NE(hash_session_password("pw", kCheap), hash_session_password("pw", kCheap)) << "salt must be fresh";
}

TEST(SessionPassword, MalformedEncodingsAreRefused) {
  auto good = hash_session_password("pw", kCheap);
  auto salt_and_key = good.substr(good.find('$', good.find('$') + 1) + 1);  // "<salt>$<key>"
  auto salt = salt_and_key.substr(0, salt_and_key.find('$'));
  auto key = salt_and_key.substr(salt_and_key.find('$') + 1);
  const std::string cases[] = {
      "",
      "pw",
      "pbkdf2-sha256",
      "pbkdf2-sha1$1000$" + salt_and_key,
      "PBKDF2-SHA256$1000$" + salt_and_key,
      "pbkdf2-sha256$$" + salt_and_key,
      "pbkdf2-sha256$0$" + salt_and_key,
      "pbkdf2-sha256$01000$" + salt_and_key,
      "pbkdf2-sha256$999$" + salt_and_key,
      "pbkdf2-sha256$5000001$" + salt_and_key,
      "pbkdf2-sha256$4294967296$" + salt_and_key,
      "pbkdf2-sha256$99999999999999999999$" + salt_and_key,
      "pbkdf2-sha256$-1000$" + salt_and_key,
      "pbkdf2-sha256$1000$" + salt,
      "pbkdf2-sha256$1000$" + salt_and_key + "$extra",
      "pbkdf2-sha256$1000$$" + key,
      "pbkdf2-sha256$1000$" + salt + "$",
      "pbkdf2-sha256$1000$" + salt + "$" + key.substr(0, key.size() - 1),  // broken padding
      "pbkdf2-sha256$1000$" + salt + "$" + "!!!!" + key.substr(4),
      "pbkdf2-sha256$1000$AAAA$" + key,                            // salt too short
      "pbkdf2-sha256$1000$" + salt + "$AAAA",                      // key too short
      "pbkdf2-sha256$1000$" + salt + "$" + std::string(400, 'A'),  // key too long
  };
  ASSERT_TRUE(verify_session_password("pw", "pbkdf2-sha256$1000$" + salt_and_key));
  for (const auto& encoded : cases) EXPECT_FALSE(verify_session_password("pw", encoded)) << encoded;
}

TEST(SessionPassword, TamperedKeyOrSaltFails) {
  auto good = hash_session_password("pw", kCheap);
  for (std::size_t pos : {good.size() - 3, good.find('$', 15) + 2}) {
    auto bad = good;
    bad[pos] = bad[pos] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify_session_password("pw", bad)) << bad;
  }
}

}  // namespace
}  // namespace velarin
