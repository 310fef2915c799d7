/*
 * Compares quoted text with exact expected strings, the surrounding quotes included, for
 * characters that are kept, escaped or not valid UTF-8.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
  const char* name;
  std::string input;
  const char* quoted;
};

TEST(QuoteTest, EscapesLikeAGoQuotedString) {
  const QuoteCase cases[] = {
      {"plain", "server", "\"server\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named control escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other control octet", std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"nul octet", std::string("a\0b", 3), "\"a\\x00b\""},
      {"printable non-ASCII kept",
       "b\xc3\xbc"
       "cher",
       "\"b\xc3\xbc"
       "cher\""},
      {"invalid UTF-8 octet", "a\xff", "\"a\\xff\""},
      {"truncated sequence", "\xc3", "\"\\xc3\""},
      {"C1 control", "\xc2\x85", "\"\\u0085\""},
      {"no-break space", "\xc2\xa0", "\"\\u00a0\""},
      {"zero-width space", "\xe2\x80\x8b", "\"\\u200b\""},
      {"astral private use", "\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"emoji kept", "\xf0\x9f\x94\x91", "\"\xf0\x9f\x94\x91\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base::Quote(row.input), row.quoted);
  }
}

// Here the single quote needs the backslash and the double quote stays bare.
TEST(QuoteTest, RuneInSingleQuotes) {
  EXPECT_EQ(base::QuoteRune("x"), "'x'");
  EXPECT_EQ(base::QuoteRune("'"), "'\\''");
  EXPECT_EQ(base::QuoteRune("\""), "'\"'");
  EXPECT_EQ(base::QuoteRune("\t"), "'\\t'");
}

}  // namespace
