#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(base::IsValidUtf8("h\xc3\xa9llo"));
  EXPECT_TRUE(base::IsValidUtf8("\xef\xbf\xbd"));       // U+FFFD itself
  EXPECT_FALSE(base::IsValidUtf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(base::IsValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(base::IsValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(base::IsValidUtf8("\xe2\x82"));          // truncated
}

// Each width of encoding decodes to its code point and encodes back to the
// same octets.
TEST(Utf8Test, RunesRoundTrip) {
  struct RuneCase {
    const char* name;
    std::string octets;
    char32_t rune;
  };
  const RuneCase cases[] = {
      {"one octet", "A", U'A'},
      {"two octets, lowest", "\xc2\x80", 0x80},
      {"three octets", "\xe2\x82\xac", 0x20AC},
      {"four octets, highest", "\xf4\x8f\xbf\xbf", 0x10FFFF},
  };
  for (const RuneCase& row : cases) {
    SCOPED_TRACE(row.name);
    size_t size = 0;
    EXPECT_EQ(base::DecodeRune(row.octets + "tail", size), row.rune);
    EXPECT_EQ(size, row.octets.size());
    std::string encoded;
    base::AppendRune(encoded, row.rune);
    EXPECT_EQ(encoded, row.octets);
  }
}

// A character is a valid rune or one stray octet.
TEST(Utf8Test, Characters) {
  EXPECT_EQ(base::FirstCharacter("\xc3\xa9t\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(base::LastCharacter("\xc3\xa9t\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(base::FirstCharacter("\xff\xc3\xa9"), "\xff");
  EXPECT_EQ(base::LastCharacter("ab\xe2\x82"), "\x82");  // a truncated rune splits into octets
  EXPECT_EQ(base::FirstCharacter(""), "");
}

}  // namespace
