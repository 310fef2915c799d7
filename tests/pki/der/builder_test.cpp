/*
 * Checks the exact octets the DER builder writes and the message it gives for bad input or wrong
 * use. Table rows pair a callback that fills a fresh builder with the expected hex or error.
 * ExpectEncoding runs the successful rows, while the error test drives its own builder so that it
 * can look at ok() before Finish(). The tests read no result from an add call: a failure inside
 * one shows up later, through ok() and Finish(). Nested content goes through a second builder
 * handed to a callback, and the parent may be written again once that callback returns.
 */
#include "pki/der/builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "pki/test_util.h"

namespace {

using pki::der::Builder;
using pki_test::BytesEqual;
using pki_test::FromHex;

// Runs `f` on a new builder and expects `hex` from Finish().
void ExpectEncoding(const std::function<void(Builder&)>& f, std::string_view hex) {
  Builder b;
  f(b);
  base::Result<std::vector<uint8_t>> der = b.Finish();
  // A failed ASSERT returns from this helper alone, so the caller's loop still runs its remaining
  // rows. It also keeps the next line from dereferencing a result that holds an error.
  ASSERT_TRUE(der.ok()) << der.error().message;
  // Some expected strings group their digits with spaces, which FromHex has to skip.
  EXPECT_TRUE(BytesEqual(*der, FromHex(hex)));
}

// Builds a UTC time by adding the clock time to the day's midnight. Years before 1970 give
// negative counts of seconds, and year 10000 is still representable, so the range tests can step
// just outside what each encoding holds.
std::chrono::sys_seconds At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// One encoding and its expected result, shared by the primitive and the nested tests.
struct EncodingCase {
  const char* name;
  // Rows may capture local vectors by reference, so those vectors must be declared before the
  // table and outlive it.
  std::function<void(Builder&)> add;
  // The whole element in hex: tag, length and content.
  const char* hex;
};

TEST(DerBuilderTest, EncodesPrimitives) {
  const std::vector<uint8_t> bytes_00_00_01 = {0x00, 0x00, 0x01};
  const std::vector<uint8_t> bytes_80 = {0x80};
  const std::vector<uint8_t> bytes_00_ff = {0x00, 0xff};
  const std::vector<uint8_t> bytes_aa = {0xaa};
  // Worked values: -129 is ff 7f, because 7f alone would read as 127. For 2.999.3 the first two
  // arcs give 2*40+999 = 1079 = 8*128+55, written 88 37, and the 3 follows. In a UTCTime row, 17
  // is the tag, 0d the length 13, and the rest is ASCII ending in 5a, the letter Z. The 1969 row
  // is one second before the epoch, so splitting it into day and clock time must round down, not
  // toward zero.
  const EncodingCase cases[] = {
      // INTEGER is two's complement in the fewest octets (X.690 8.3.2).
      {"integer zero", [](Builder& b) { b.AddInteger(0); }, "020100"},
      {"integer 127", [](Builder& b) { b.AddInteger(127); }, "02017f"},
      {"integer 128 needs a sign octet", [](Builder& b) { b.AddInteger(128); }, "02020080"},
      {"integer 256", [](Builder& b) { b.AddInteger(256); }, "02020100"},
      {"integer -1", [](Builder& b) { b.AddInteger(-1); }, "0201ff"},
      {"integer -128", [](Builder& b) { b.AddInteger(-128); }, "020180"},
      {"integer -129", [](Builder& b) { b.AddInteger(-129); }, "0202ff7f"},
      {"integer min", [](Builder& b) { b.AddInteger(INT64_MIN); }, "02088000000000000000"},
      {"integer max", [](Builder& b) { b.AddInteger(INT64_MAX); }, "02087fffffffffffffff"},
      // Unsigned big-endian input: leading zeros dropped, a 00 before a top bit.
      {"unsigned empty is zero", [](Builder& b) { b.AddUnsignedInteger({}); }, "020100"},
      {"unsigned leading zeros dropped", [&](Builder& b) { b.AddUnsignedInteger(bytes_00_00_01); }, "020101"},
      {"unsigned top bit gets 00", [&](Builder& b) { b.AddUnsignedInteger(bytes_80); }, "02020080"},
      {"unsigned 00 ff keeps its 00", [&](Builder& b) { b.AddUnsignedInteger(bytes_00_ff); }, "020200ff"},
      // OIDs: first two arcs as 40*x+y, base-128 arcs (X.690 8.19).
      {"oid sha256WithRSA", [](Builder& b) { b.AddOid("1.2.840.113549.1.1.11"); }, "06092a864886f70d01010b"},
      {"oid commonName", [](Builder& b) { b.AddOid("2.5.4.3"); }, "0603550403"},
      {"oid large second arc under 2", [](Builder& b) { b.AddOid("2.999.3"); }, "0603883703"},
      {"oid from encoded octets", [](Builder& b) { b.AddOid(FromHex("550403")); }, "0603550403"},
      {"null", [](Builder& b) { b.AddNull(); }, "0500"},
      {"boolean true is ff", [](Builder& b) { b.AddBoolean(true); }, "0101ff"},
      {"boolean false", [](Builder& b) { b.AddBoolean(false); }, "010100"},
      {"empty bit string", [](Builder& b) { b.AddBitString({}); }, "030100"},
      {"bit string of whole octets", [&](Builder& b) { b.AddBitString(bytes_aa); }, "030200aa"},
      {"octet string", [&](Builder& b) { b.AddOctetString(bytes_aa); }, "0401aa"},
      {"printable string", [](Builder& b) { b.AddString(pki::der::Tag::kPrintableString, "ab"); },
       "13026162"},
      {"context primitive 2", [](Builder& b) { b.AddContextPrimitive(2, FromHex("61")); }, "820161"},
      {"context primitive 7", [](Builder& b) { b.AddContextPrimitive(7, FromHex("7f000001")); },
       "87047f000001"},
      {"raw octets unchanged", [](Builder& b) { b.AddRaw(FromHex("3000")); }, "3000"},
      // Times: UTCTime two-digit years, GeneralizedTime four (X.690 11.7, 11.8).
      {"utc time", [](Builder& b) { b.AddUtcTime(At(2024, 5, 6, 7, 8, 9)); },
       "170d3234303530363037303830395a"},
      {"utc time first year", [](Builder& b) { b.AddUtcTime(At(1950, 1, 1, 0, 0, 0)); },
       "170d3530303130313030303030305a"},
      {"utc time before 1970", [](Builder& b) { b.AddUtcTime(At(1969, 12, 31, 23, 59, 59)); },
       "170d3639313233313233353935395a"},
      {"generalized time", [](Builder& b) { b.AddGeneralizedTime(At(2050, 1, 1, 0, 0, 0)); },
       "180f32303530303130313030303030305a"},
      {"generalized time before 1950", [](Builder& b) { b.AddGeneralizedTime(At(1949, 12, 31, 23, 59, 59)); },
       "180f31393439313233313233353935395a"},
  };
  for (const EncodingCase& row : cases) {
    // The row name is added to failures reported inside ExpectEncoding, whose own line numbers are
    // the same for all rows.
    SCOPED_TRACE(row.name);
    ExpectEncoding(row.add, row.hex);
  }
}

TEST(DerBuilderTest, FillsLengthsWhenNestedElementsClose) {
  // 300 octets need a length of two octets, 01 2c, so this content outgrows both the short form
  // and the 81 form.
  const std::vector<uint8_t> filler(300, 0x11);
  // An explicit tag is context-specific and constructed: 80 + 20 + number, so 0 gives a0 and 3
  // gives a3. In the last row the outer length 07 is the inner sequence's four octets plus the
  // integer's three.
  const EncodingCase cases[] = {
      {"empty sequence", [](Builder& b) { b.AddSequence([](Builder&) {}); }, "3000"},
      {"set", [](Builder& b) { b.AddSet([](Builder& s) { s.AddNull(); }); }, "31020500"},
      {"explicit tag 0", [](Builder& b) { b.AddExplicit(0, [](Builder& v) { v.AddInteger(2); }); },
       "a003020102"},
      {"explicit tag 3", [](Builder& b) { b.AddExplicit(3, [](Builder&) {}); }, "a300"},
      {"octet string holding DER",
       [](Builder& b) {
         // The tag is written as given, so the octet string stays primitive (04) although its
         // content is built as nested DER. Its length 05 covers the complete inner sequence,
         // header included.
         b.AddElement(pki::der::Tag::kOctetString,
                      [](Builder& v) { v.AddSequence([](Builder& s) { s.AddBoolean(true); }); });
       },
       "040530030101ff"},
      {"siblings after a nested element",
       [](Builder& b) {
         b.AddSequence([](Builder& s) {
           s.AddSequence([](Builder& inner) { inner.AddNull(); });
           // Written after the inner callback has returned, so it must land behind the closed
           // element and count toward the outer length only.
           s.AddInteger(1);
         });
       },
       "3007300205000201 01"},
  };
  for (const EncodingCase& row : cases) {
    SCOPED_TRACE(row.name);
    ExpectEncoding(row.add, row.hex);
  }

  // Long-form lengths (X.690 8.1.3.5): 127 fits the short form, 128 and
  // more take 81 xx, 256 and more 82 xx xx; the content moves when a nested
  // element outgrows the one length octet reserved for it.
  struct LengthCase {
    const char* name;
    size_t content;
    const char* header;
  };
  // Each row sits at the edge where the header grows: 127 is 7f, 128 is 81 80, and 256 is 82 01
  // 00. The leading 04 is the octet string tag.
  const LengthCase lengths[] = {
      {"short form limit", 127, "047f"},
      {"one length octet", 128, "048180"},
      {"two length octets", 256, "04820100"},
  };
  for (const LengthCase& row : lengths) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> content(row.content, 0x22);
    std::vector<uint8_t> expected = FromHex(row.header);
    expected.insert(expected.end(), content.begin(), content.end());
    // ExpectEncoding takes hex, so the expected octets are turned back into text. That temporary
    // string lives until the call is over, which keeps the string_view parameter valid.
    ExpectEncoding([&](Builder& b) { b.AddOctetString(content); }, pki_test::Hex(expected));
  }

  // A nested element that outgrows its reserved length octet inside another.
  ExpectEncoding(
      [&](Builder& b) {
        // Lengths grow from the inside out. The octet string is 4+300 = 304 octets (01 30), the
        // inner sequence 4+304 = 308, and with the two octets of the NULL the outer content is 310
        // (01 36). The NULL also shows that writing resumes at the right place after the inner
        // content has moved.
        b.AddSequence([&](Builder& outer) {
          outer.AddSequence([&](Builder& inner) { inner.AddOctetString(filler); });
          outer.AddNull();
        });
      },
      "30820136 30820130 0482012c" + pki_test::Hex(filler) + "0500");
}

// One misuse or bad value, with the exact message that Finish() must report for it.
struct ErrorCase {
  const char* name;
  std::function<void(Builder&)> add;
  const char* error;
};

TEST(DerBuilderTest, ReportsTheFirstErrorOnceAtFinish) {
  // The arc limits keep the encoding unambiguous: 1.40 would give 1*40+40 = 80, the same octet as
  // 2.0. Context tag 31 is refused because five set tag bits announce the multi-octet form. The
  // row that finishes a nested builder discards that result, so the error has to reach the
  // outermost builder by itself.
  const ErrorCase cases[] = {
      // Dotted OIDs need two arcs, a first arc up to 2, a second below 40
      // under 0 and 1, and plain decimal arcs.
      {"oid with one arc", [](Builder& b) { b.AddOid("1"); }, "der: invalid object identifier"},
      {"oid first arc 3", [](Builder& b) { b.AddOid("3.1"); }, "der: invalid object identifier"},
      {"oid second arc 40", [](Builder& b) { b.AddOid("1.40"); }, "der: invalid object identifier"},
      {"oid empty arc", [](Builder& b) { b.AddOid("1..2"); }, "der: invalid object identifier"},
      {"oid not decimal", [](Builder& b) { b.AddOid("1.2a"); }, "der: invalid object identifier"},
      {"oid leading zero", [](Builder& b) { b.AddOid("1.02"); }, "der: invalid object identifier"},
      {"oid empty", [](Builder& b) { b.AddOid(""); }, "der: invalid object identifier"},
      // UTCTime holds the years 1950 to 2049 only.
      {"utc time in 2050", [](Builder& b) { b.AddUtcTime(At(2050, 1, 1, 0, 0, 0)); },
       "der: time out of range for its encoding"},
      {"utc time in 1949", [](Builder& b) { b.AddUtcTime(At(1949, 12, 31, 23, 59, 59)); },
       "der: time out of range for its encoding"},
      {"generalized time past 9999", [](Builder& b) { b.AddGeneralizedTime(At(10000, 1, 1, 0, 0, 0)); },
       "der: time out of range for its encoding"},
      {"multi-octet context tag", [](Builder& b) { b.AddContextPrimitive(31, {}); },
       "der: context-specific tag out of range"},
      // The parent may not be written while a nested element is open.
      {"parent used inside a continuation", [](Builder& b) { b.AddSequence([&](Builder&) { b.AddNull(); }); },
       "der: builder used while a nested element is open"},
      {"nested builder finished", [](Builder& b) { b.AddSequence([](Builder& s) { (void)s.Finish(); }); },
       "der: only the outermost builder can finish, and only once"},
      // Errors stick: the first one wins and later calls change nothing.
      {"first error wins",
       [](Builder& b) {
         b.AddSequence([](Builder& s) {
           s.SetError("asn1: first");
           // This would report an invalid object identifier on its own, but must not replace the
           // error set just before.
           s.AddOid("bad");
           s.AddInteger(1);
         });
         // The nested error must already have reached the parent here, or this message would win.
         b.SetError("asn1: second");
       },
       "asn1: first"},
  };
  for (const ErrorCase& row : cases) {
    SCOPED_TRACE(row.name);
    Builder b;
    row.add(b);
    // The error is visible as soon as the callback returns, before Finish() is called.
    EXPECT_FALSE(b.ok());
    base::Result<std::vector<uint8_t>> der = b.Finish();
    ASSERT_FALSE(der.ok());
    EXPECT_EQ(der.error().message, row.error);
  }
}

// FinishSecret() and Finish() count as the same single finish, whichever comes first.
TEST(DerBuilderTest, FinishesOnlyOnce) {
  Builder b;
  b.AddNull();
  base::Result<base::SecretBytes> first = b.FinishSecret();
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(BytesEqual(std::vector<uint8_t>(first->begin(), first->end()), FromHex("0500")));
  // Adding after the finish must not revive the builder: the second finish fails even though there
  // is something new to write.
  b.AddNull();
  base::Result<std::vector<uint8_t>> second = b.Finish();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "der: only the outermost builder can finish, and only once");
}

}  // namespace
