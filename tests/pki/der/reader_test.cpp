/*
 * Feeds hand-written DER octets to the header parser and to Reader, and checks both the decoded
 * values and the refusals. ParseTlvHeader names the broken rule, while the read calls answer with
 * a plain bool, so the header test runs its bad inputs through both. A successful read moves the
 * reader past one element, and a copy of a reader keeps its own position. The remaining tests are
 * tables of one element each, where the expected value is compared only if the read was meant to
 * succeed.
 */
#include "pki/der/reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pki::der {
namespace {

// Every strict-DER rule of identifier and length octets, one row each.
TEST(DerReaderTest, TlvHeaderRules) {
  // Rows that expect an error leave out the last three fields, and the loop does not look at them.
  struct Row {
    const char* name;
    std::vector<uint8_t> input;
    HeaderError want;
    Tag tag = Tag::kNull;
    size_t header_length = 0;
    size_t content_length = 0;
  };
  const std::vector<uint8_t> long_content(200, 0);
  // The length octets are 81 c8: one further octet, holding 200. With the tag that makes a header
  // of three octets.
  std::vector<uint8_t> long_element = {0x04, 0x81, 0xc8};
  long_element.insert(long_element.end(), long_content.begin(), long_content.end());
  // The limits are hit exactly. Tag number 200 is 1*128+72, written 81 48. The too-large tag is
  // 2*128^4 = 2^29, the first value that needs a 30th bit. The overflowing length is 01 and eight
  // zero octets, 2^64. The huge length of eight ff octets still fits a 64-bit size_t, so it counts
  // as truncated; a bounds check that added the header length to it would wrap around to a small
  // number.
  const Row rows[] = {
      // 8.1.2.2: low tag number, short length.
      {"short form", {0x02, 0x01, 0x05}, HeaderError::kOk, Tag::kInteger, 2, 1},
      {"empty content", {0x05, 0x00}, HeaderError::kOk, Tag::kNull, 2, 0},
      {"constructed sequence", {0x30, 0x00}, HeaderError::kOk, Tag::kSequence, 2, 0},
      {"context tag", {0xa3, 0x00}, HeaderError::kOk, ContextTag(3, true), 2, 0},
      // 8.1.3.5: long form for a length above 127.
      {"long form length", long_element, HeaderError::kOk, Tag::kOctetString, 3, 200},
      // 8.1.2.4: high-tag-number form for numbers from 31 on.
      {"high tag number 31", {0x9f, 0x1f, 0x00}, HeaderError::kOk, ContextTag(31, false), 3, 0},
      {"high tag number 200", {0xbf, 0x81, 0x48, 0x00}, HeaderError::kOk, ContextTag(200, true), 4, 0},
      // 8.1.2.2: numbers below 31 must use the single octet.
      {"high form for low number", {0x9f, 0x1e, 0x00}, HeaderError::kTagNotMinimal},
      // 8.1.2.4.2 c): no leading 0x80 in the tag number.
      {"tag number leading 0x80", {0x9f, 0x80, 0x1f, 0x00}, HeaderError::kTagNotMinimal},
      // Tag numbers beyond 29 bits do not fit the identifier.
      {"tag number too large", {0x9f, 0x82, 0x80, 0x80, 0x80, 0x00, 0x00}, HeaderError::kTagTooLarge},
      {"tag number truncated", {0x9f, 0x81}, HeaderError::kTruncated},
      // 8.1.5: end-of-contents belongs to indefinite lengths only.
      {"end of contents", {0x00, 0x00}, HeaderError::kEndOfContents},
      // 8.1.3.6, 10.1: no indefinite length in DER.
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, HeaderError::kIndefiniteLength},
      // 8.1.3.5 c): 0xff is reserved.
      {"reserved length octet", {0x04, 0xff}, HeaderError::kReservedLength},
      // 10.1: the short form whenever it fits.
      {"long form for short length", {0x04, 0x81, 0x05, 1, 2, 3, 4, 5}, HeaderError::kLengthNotMinimal},
      // 10.1: no leading zero length octet.
      {"leading zero length octet", {0x04, 0x82, 0x00, 0x80}, HeaderError::kLengthNotMinimal},
      // A length wider than size_t cannot be held.
      {"length overflow", {0x04, 0x89, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, HeaderError::kLengthTooLarge},
      // The content must be there.
      {"empty input", {}, HeaderError::kTruncated},
      {"no length octet", {0x30}, HeaderError::kTruncated},
      {"length octets cut", {0x04, 0x82, 0x01}, HeaderError::kTruncated},
      {"content cut", {0x04, 0x03, 0x01, 0x02}, HeaderError::kTruncated},
      {"huge length", {0x04, 0x88, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, HeaderError::kTruncated},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TlvHeader header{};
    // The exact code matters, since several inputs break more than one rule or could be mistaken
    // for merely truncated ones.
    ASSERT_EQ(ParseTlvHeader(row.input, &header), row.want);
    if (row.want != HeaderError::kOk) {
      // The reader refuses the element and is left empty.
      Reader reader(row.input), content;
      Tag tag;
      // A bool is all the reader gives back, so this shows that it refuses the same inputs, not
      // for which reason.
      EXPECT_FALSE(reader.ReadAnyElement(&tag, &content));
      continue;
    }
    EXPECT_EQ(header.tag, row.tag);
    // Counts the identifier and length octets together, so it is also the offset at which the
    // content starts.
    EXPECT_EQ(header.header_length, row.header_length);
    EXPECT_EQ(header.content_length, row.content_length);
  }
}

TEST(DerReaderTest, ReadsConsumeAndLookAheadCopies) {
  // A sequence of six content octets, holding the integer 5 and the boolean true, followed by a
  // NULL outside it.
  const std::vector<uint8_t> der = {0x30, 0x06, 0x02, 0x01, 0x05, 0x01, 0x01, 0xff, 0x05, 0x00};
  Reader input(der), seq;
  // Splits the input in two: seq covers just the six content octets, and input moves past all
  // eight octets of the element to the NULL.
  ASSERT_TRUE(input.ReadElement(Tag::kSequence, &seq));
  EXPECT_EQ(input.size(), 2u);
  Reader look_ahead = seq;
  int64_t value;
  ASSERT_TRUE(look_ahead.ReadInteger(&value));
  EXPECT_EQ(value, 5);
  EXPECT_EQ(seq.size(), 6u);  // the original did not move
  // Starts as true so that the false expected below must come from the call.
  bool present = true;
  Reader ignored;
  // A missing optional element is a success, not an error. The next tag is 02 rather than a0, so
  // the call reports absence and must leave seq where it was; the integer read that follows
  // depends on that.
  ASSERT_TRUE(seq.ReadOptionalElement(ContextTag(0, true), &ignored, &present));
  EXPECT_FALSE(present);
  ASSERT_TRUE(seq.ReadInteger(&value));
  bool flag = false;
  ASSERT_TRUE(seq.ReadBoolean(&flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(seq.empty());
  EXPECT_TRUE(input.ReadNull());
  EXPECT_TRUE(input.empty());
  // Reading at the end of the input fails like a wrong tag does.
  EXPECT_FALSE(input.ReadNull());
}

TEST(DerReaderTest, Integers) {
  struct Row {
    const char* name;
    std::vector<uint8_t> der;
    bool ok;
    int64_t value = 0;
  };
  // A leading 00 or ff is needed only when the next octet's top bit would give the wrong sign: 00
  // 80 is 128, but 00 7f is just 7f, and ff 80 is just 80, which is -128. The nine-octet row holds
  // 2^64. The wrong-tag row has valid integer content, so the tag alone makes it fail.
  const Row rows[] = {
      {"zero", {0x02, 0x01, 0x00}, true, 0},
      {"positive with sign octet", {0x02, 0x02, 0x00, 0x80}, true, 128},
      {"negative", {0x02, 0x01, 0xff}, true, -1},
      {"int64 min", {0x02, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0}, true, INT64_MIN},
      // 8.3.1: at least one octet.
      {"empty", {0x02, 0x00}, false},
      // 8.3.2: no redundant leading 0x00 or 0xff.
      {"leading zero", {0x02, 0x02, 0x00, 0x7f}, false},
      {"leading ff", {0x02, 0x02, 0xff, 0x80}, false},
      {"too wide for int64", {0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"wrong tag", {0x0a, 0x01, 0x01}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reader reader(row.der);
    int64_t value = 0;
    ASSERT_EQ(reader.ReadInteger(&value), row.ok);
    if (row.ok) {
      EXPECT_EQ(value, row.value);
    }
  }

  // The value is 0xff01. Its 00 is there to keep the number positive and is not part of the
  // magnitude, so two octets come back.
  const std::vector<uint8_t> big = {0x02, 0x03, 0x00, 0xff, 0x01};
  Reader reader(big);
  std::span<const uint8_t> magnitude;
  ASSERT_TRUE(reader.ReadUnsignedBignum(&magnitude));
  EXPECT_EQ(std::vector<uint8_t>(magnitude.begin(), magnitude.end()), (std::vector<uint8_t>{0xff, 0x01}));
  // A single 80 is -128, which has no unsigned reading and must not come back as 128.
  const std::vector<uint8_t> negative = {0x02, 0x01, 0x80};
  Reader negative_reader(negative);
  EXPECT_FALSE(negative_reader.ReadUnsignedBignum(&magnitude));
}

TEST(DerReaderTest, ObjectIdentifiers) {
  struct Row {
    const char* name;
    std::vector<uint8_t> der;
    const char* want;  // nullptr: refused
  };
  // The first subidentifier holds two arcs. 55 is 85 = 2*40+5, giving 2.5; 81 34 is 128+52 = 180 =
  // 2*40+100, giving 2.100, because the second arc has no upper limit of 39 under 2. 27 is 39,
  // giving 0.39. The oversized arc is 2*128^9 = 2^64, one more than 64 bits can hold.
  const Row rows[] = {
      {"common name", {0x06, 0x03, 0x55, 0x04, 0x03}, "2.5.4.3"},
      {"rsaEncryption",
       {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01},
       "1.2.840.113549.1.1.1"},
      {"first arc 2 above 39", {0x06, 0x02, 0x81, 0x34}, "2.100"},
      {"first arc 0", {0x06, 0x01, 0x27}, "0.39"},
      // 8.19.2: at least one subidentifier.
      {"empty", {0x06, 0x00}, nullptr},
      // 8.19.2: no leading 0x80 in a subidentifier.
      {"leading 0x80", {0x06, 0x03, 0x55, 0x80, 0x01}, nullptr},
      // The last octet of a subidentifier has bit 8 clear.
      {"unterminated", {0x06, 0x02, 0x55, 0x84}, nullptr},
      {"arc beyond 64 bits",
       {0x06, 0x0b, 0x55, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reader reader(row.der);
    std::string oid;
    ASSERT_EQ(reader.ReadOid(&oid), row.want != nullptr);
    // Comparing a string with a null pointer would be undefined, so refused rows stop at the check
    // above.
    if (row.want != nullptr) {
      EXPECT_EQ(oid, row.want);
    }
  }
}

TEST(DerReaderTest, BooleansAndBitStrings) {
  // BER takes any nonzero octet as true; DER does not, so 01 is refused.
  const std::vector<uint8_t> bad_boolean = {0x01, 0x01, 0x01};
  bool value;
  Reader boolean_reader(bad_boolean);
  EXPECT_FALSE(boolean_reader.ReadBoolean(&value));  // 11.1: only 0x00 and 0xff

  struct Row {
    const char* name;
    std::vector<uint8_t> der;
    bool ok;
  };
  // The first content octet counts the unused low bits of the last one. With 04, f0 has its four
  // low bits clear and passes, while f8 has one of them set and fails. Tag 23 is 03 with the
  // constructed bit 20 added.
  const Row rows[] = {
      {"whole octets", {0x03, 0x03, 0x00, 0xab, 0xcd}, true},
      {"empty", {0x03, 0x01, 0x00}, true},
      {"padding bits zero", {0x03, 0x02, 0x04, 0xf0}, true},
      // 8.6.2.2: at most 7 unused bits.
      {"eight unused bits", {0x03, 0x02, 0x08, 0x00}, false},
      // 8.6.2.3: no unused bits without octets.
      {"unused bits without octets", {0x03, 0x01, 0x01}, false},
      // 11.2.1: the unused bits are zero.
      {"padding bits set", {0x03, 0x02, 0x04, 0xf8}, false},
      {"no initial octet", {0x03, 0x00}, false},
      // 10.2 via the tag: no constructed form.
      {"constructed", {0x23, 0x03, 0x03, 0x01, 0x00}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reader reader(row.der);
    BitString bits;
    // Only acceptance is compared here; the contents of bits are not looked at.
    EXPECT_EQ(reader.ReadBitString(&bits), row.ok);
  }
}

// Wraps the text in a tag and a single length octet. That is valid DER only up to 127 characters;
// the longest text used here has 17. The cast is needed because narrowing a size_t inside braces
// does not compile.
std::vector<uint8_t> TimeElement(uint8_t tag, const std::string& text) {
  std::vector<uint8_t> der = {tag, static_cast<uint8_t>(text.size())};
  der.insert(der.end(), text.begin(), text.end());
  return der;
}

TEST(DerReaderTest, Times) {
  using namespace std::chrono;
  struct Row {
    const char* name;
    uint8_t tag;
    const char* text;
    bool ok;
    sys_seconds want{};
  };
  // Two-digit years from 50 on belong to the 1900s and those below 50 to the 2000s, so 49 is 2049
  // and 50 is 1950. 2023 is not a leap year, which makes its 29 February invalid, while 2024 has
  // one. A number parser that stops at the first non-digit would read the year "2+" as 2, so every
  // position has to be checked for a digit.
  const Row rows[] = {
      {"utc 2049", 0x17, "491231235959Z", true,
       sys_days(year(2049) / 12 / 31) + hours(23) + minutes(59) + seconds(59)},
      {"utc 1950", 0x17, "500101000000Z", true, sys_days(year(1950) / 1 / 1)},
      {"generalized 2054", 0x18, "20540502140111Z", true,
       sys_days(year(2054) / 5 / 2) + hours(14) + minutes(1) + seconds(11)},
      {"generalized 9999", 0x18, "99991231235959Z", true,
       sys_days(year(9999) / 12 / 31) + hours(23) + minutes(59) + seconds(59)},
      {"leap day", 0x17, "240229000000Z", true, sys_days(year(2024) / 2 / 29)},
      // Only the forms with seconds and Z are DER for certificates.
      {"utc without seconds", 0x17, "4912312359Z", false},
      {"utc with offset", 0x17, "491231235959+0100", false},
      {"generalized with fraction", 0x18, "20540502140111.5Z", false},
      {"generalized local time", 0x18, "20540502140111", false},
      {"no such day", 0x17, "230229000000Z", false},
      {"month 13", 0x17, "231301000000Z", false},
      {"hour 24", 0x17, "230101240000Z", false},
      {"second 60", 0x17, "230101235960Z", false},
      {"sign in digits", 0x17, "2+0101000000Z", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> der = TimeElement(row.tag, row.text);
    Reader reader(der);
    sys_seconds time;
    // A mismatch ends the test, so time is read below only after a successful call has set it.
    ASSERT_EQ(reader.ReadTime(&time), row.ok);
    if (row.ok) {
      EXPECT_EQ(time, row.want);
    }
  }
}

}  // namespace
}  // namespace pki::der
