/*
 * Compares the output of quoted and optional_string with exact expected texts, covering escapes,
 * control characters and non-ASCII text.
 */
#include "velarin/shared/debug_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velarin::debug_text {
namespace {

TEST(DebugText, QuotedTextEscapesWhatWouldBreakTheLine) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The explicit length of 8 keeps the NUL inside its case; built from the bare literal, the
  // string would end after "nul".
  const Case cases[] = {
      {"plain", R"("plain")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"two\nlines\r\tend", R"("two\nlines\r\tend")"},
      {std::string("nul\0here", 8), R"("nul\0here")"},
      {"\x1f\x7f", R"("\u{1f}\u{7f}")"},
      {"Größe ♪", R"("Größe ♪")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text::quoted(c.text), c.shown);
  EXPECT_EQ(optional_string(std::nullopt), "None");
  EXPECT_EQ(optional_string(std::string("a\"b")), R"(Some("a\"b"))");
}

}  // namespace
}  // namespace velarin::debug_text
