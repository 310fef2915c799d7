/*
 * Compares encoded X.509 subject names with plain common names, and checks the folding of case and
 * white space by itself. The helpers use der::Builder to turn lists of RDNs into the DER of a
 * Name, so a row can hold a one-attribute subject, a richer one, an empty one, or raw octets that
 * are no Name at all. Both tests are tables: a row pairs inputs with the expected answer, and a
 * failing row does not stop the ones after it.
 */
#include "pki/x509/name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pki/der/builder.h"

namespace pki::x509 {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kCommonName[] = "2.5.4.3";
constexpr char kOrganization[] = "2.5.4.10";
constexpr der::Tag kBmpString = der::Tag::kBmpString;
constexpr der::Tag kUniversalString = der::Tag::kUniversalString;

// `value` holds the octets as they go into the element, so the caller encodes them to suit `tag`:
// two octets a character for a BMPString, four for a UniversalString.
struct Attribute {
  const char* oid;
  der::Tag tag;
  std::string value;
};

// A Name of the given RDNs, each a SET of its attributes.
Bytes Name(const std::vector<std::vector<Attribute>>& rdns) {
  // The outer vector lists the RDNs and the inner one the attributes of an RDN. An empty outer
  // vector leaves the SEQUENCE without content, 30 00, which is the empty subject.
  der::Builder b;
  b.AddSequence([&](der::Builder& name) {
    for (const auto& rdn : rdns) {
      name.AddSet([&](der::Builder& set) {
        for (const Attribute& a : rdn) {
          set.AddSequence([&](der::Builder& atv) {
            atv.AddOid(a.oid);
            atv.AddString(a.tag, a.value);
          });
        }
      });
    }
  });
  return b.Finish().value();
}

// The simplest subject: one RDN with one attribute. The tests expect a match only for this shape
// or for the empty subject.
Bytes CommonName(der::Tag tag, std::string value) { return Name({{{kCommonName, tag, value}}}); }

TEST(NameTest, MatchesCommonNameAsVerifiersCompareNames) {
  constexpr der::Tag kPrintable = der::Tag::kPrintableString, kUtf8 = der::Tag::kUtf8String;
  struct Row {
    const char* name;
    // Wide strings in the rows are built with an explicit length, because a literal such as
    // "\0W\0e\0b" would otherwise end at its first zero octet and give an empty string.
    Bytes ca_subject;
    std::string common_name;
    bool match;
  } rows[] = {
      {"the same octets", CommonName(kPrintable, "localhost"), "localhost", true},
      {"another string type, same text", CommonName(kUtf8, "localhost"), "localhost", true},
      {"ASCII case differs", CommonName(kPrintable, "Same"), "sAME", true},
      {"white space at the ends and inside", CommonName(kPrintable, "  web   server "), "web server", true},
      {"a tab stands for a space", CommonName(kUtf8, "web\tserver"), " web  server", true},
      {"a client name under a CA of that name", CommonName(kPrintable, "x-client"), "x-client", true},
      {"another name", CommonName(kPrintable, "web"), "web2", false},
      {"an inner space is not nothing", CommonName(kPrintable, "web server"), "webserver", false},
      // Only ASCII letters are folded.
      {"non-ASCII case differs", CommonName(kUtf8, "\xc3\x84rger"), "\xc3\xa4rger", false},
      {"non-ASCII, same text", CommonName(kUtf8, "\xc3\x84rger"), "\xc3\x84RGER", true},
      {"BMPString", CommonName(kBmpString, std::string("\0W\0e\0b", 6)), "web", true},
      {"UniversalString", CommonName(kUniversalString, std::string("\0\0\0w\0\0\0e\0\0\0b", 12)), "WEB",
       true},
      {"BMPString of an odd length", CommonName(kBmpString, std::string("\0W\0", 3)), "w", false},
      // A CA from elsewhere with more in its subject is another name.
      {"a second RDN", Name({{{kOrganization, kPrintable, "Org"}}, {{kCommonName, kPrintable, "web"}}}),
       "web", false},
      {"a second attribute in the RDN",
       Name({{{kOrganization, kPrintable, "Org"}, {kCommonName, kPrintable, "web"}}}), "web", false},
      {"not a commonName", Name({{{kOrganization, kPrintable, "web"}}}), "web", false},
      {"a value that is no string", Name({{{kCommonName, der::Tag::kOctetString, "web"}}}), "web", false},
      // The empty common name gives the empty subject (30 00).
      {"both empty", Name({}), "", true},
      {"an empty CA subject", Name({}), "web", false},
      {"a CA common name of spaces against the empty subject", CommonName(kPrintable, "  "), "", false},
      {"an empty CA common name against the empty subject", CommonName(kUtf8, ""), "", false},
      {"not DER", {0x30, 0x05, 0x31}, "web", false},
      {"octets after the name", {0x30, 0x00, 0x00}, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Malformed input, such as 30 05 31 with its content cut short, has to give a plain false,
    // just as another name does.
    EXPECT_EQ(NameMatchesCommonName(row.ca_subject, row.common_name), row.match);
  }
}

// White space at the ends is dropped, an inner run becomes one space, and only A to Z are lowered:
// in c3 84 58 the X becomes 78 while the two octets before it stay.
TEST(NameTest, FoldsCaseAndWhiteSpace) {
  const struct {
    std::string text, folded;
  } rows[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  Web \t Server\r\n", "web server"},
      {"A-Z.0_9", "a-z.0_9"},
      {"\xc3\x84X", "\xc3\x84x"},
  };
  for (const auto& row : rows) EXPECT_EQ(FoldName(row.text), row.folded) << row.text;
}

}  // namespace
}  // namespace pki::x509
