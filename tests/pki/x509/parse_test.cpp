/*
 * Tests the certificate parser with one known CA certificate, intact and damaged in many ways. The
 * certificate is decoded into a tree of Nodes; a table row changes one element, the tree is
 * encoded again with fitting lengths, and the parser's error text is compared with the row's. That
 * way an error comes from the intended element and not from a stale length further out. Other
 * tests read the intact certificate's fields, swap its key algorithm, cut it short, flip its bits,
 * and run the parser over the system's trust store.
 */
#include "pki/x509/parse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "pki/der/reader.h"
#include "pki/pem/decode.h"
#include "pki/rsa/pkcs1_parse.h"

namespace pki::x509 {
namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty result rather than an error, so a wrong path shows
// up later, as a failed parse.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file without a PEM block gives empty bytes, which look the same to the caller as a missing
// file.
Bytes BlockOf(const std::string& path) {
  std::optional<pem::Block> block = pem::FindBlock(ReadFile(path));
  return block ? block->bytes : Bytes{};
}

const std::string kTestData = PEMWRIGHT_TESTDATA;

// A DER element split into its children where it is constructed, so that a
// test can change one element of a valid certificate and encode the rest
// again with the right lengths. Single-octet tags only.
struct Node {
  uint8_t tag = 0;
  Bytes content;               // primitive elements
  std::vector<Node> children;  // constructed elements
  Bytes raw;                   // when set, the whole encoding, taken as it is

  // Reads one element and recurses into it when it is constructed. `der` must hold at least one
  // octet, since the tag is taken from der[0]. Octets after the element are not looked at.
  static Node Parse(std::span<const uint8_t> der) {
    der::Reader reader(der), content;
    der::Tag tag;
    EXPECT_TRUE(reader.ReadAnyElement(&tag, &content));
    Node node;
    node.tag = der[0];
    // Bit 0x20 of the tag marks a constructed element. OCTET STRING and BIT STRING contents
    // therefore stay opaque even where they wrap more DER, which is why extension values and the
    // RSA key have helpers of their own below.
    if ((node.tag & 0x20) == 0) {
      node.content.assign(content.data().begin(), content.data().end());
      return node;
    }
    while (!content.empty()) {
      std::span<const uint8_t> child;
      // The child is read with its header, because the recursive call needs the tag and length
      // again.
      EXPECT_TRUE(content.ReadAnyElementWithHeader(&child));
      node.children.push_back(Parse(child));
    }
    return node;
  }

  // Lengths are worked out from the innermost element outwards, so a child that grows or shrinks
  // corrects the length of each element around it. The constructed bit is not consulted: a node
  // whose tag was changed still writes its content and children.
  Bytes Encode() const {
    if (!raw.empty()) return raw;
    Bytes body = content;
    for (const Node& child : children) {
      const Bytes encoded = child.Encode();
      body.insert(body.end(), encoded.begin(), encoded.end());
    }
    Bytes out = {tag};
    // DER asks for the shortest length form: one octet below 128, 81 and one octet up to 255, then
    // 82 and two octets.
    if (body.size() < 0x80) {
      out.push_back(static_cast<uint8_t>(body.size()));
    } else if (body.size() < 0x100) {
      out.insert(out.end(), {0x81, static_cast<uint8_t>(body.size())});
    } else {
      // A body of 300 octets, 0x12c, gets the length 82 01 2c. Two length octets reach up to
      // 65535.
      out.insert(out.end(),
                 {0x82, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // Follows child indexes down from this node; an empty path gives the node itself. A missing
  // index throws from at(), so a wrong path cannot silently edit something else. The reference
  // points into the tree and is lost when a vector on the way to it reallocates.
  Node& At(std::initializer_list<size_t> path) {
    Node* node = this;
    for (size_t index : path) node = &node->children.at(index);
    return *node;
  }
};

// The braces fill tag, content, children and raw in the order of declaration, so a new or moved
// field in Node has to be carried over here and in Constructed.
Node Primitive(uint8_t tag, Bytes content) { return Node{tag, std::move(content), {}, {}}; }
Node Constructed(uint8_t tag, std::vector<Node> children) { return Node{tag, {}, std::move(children), {}}; }
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Paths into the test CA certificate (see tests/testdata/x509/ca.pem).
constexpr size_t kTbs = 0, kOuterAlgorithm = 1, kSignature = 2;
// These are positions among the children of the TBS, valid as long as the tree has its original
// shape. Removing the version or inserting a unique identifier shifts what follows.
constexpr size_t kVersion = 0, kSerial = 1, kInnerAlgorithm = 2, kIssuer = 3, kValidity = 4, kSubject = 5,
                 kSpki = 6, kExtensions = 7;
// Extensions in the order openssl wrote them.
constexpr size_t kSki = 0, kAki = 1, kBasicConstraints = 2, kEku = 3, kSan = 4;

// The 0 steps through the explicit [3] wrapper, whose only child is the SEQUENCE of extensions.
Node& Extension(Node& cert, size_t index) { return cert.At({kTbs, kExtensions, 0, index}); }
// Replaces the extnValue of an extension with `value`.
void SetExtensionValue(Node& cert, size_t index, const Node& value) {
  // The value is the last field whether or not a critical flag stands before it, so back() finds
  // it in both cases.
  Extension(cert, index).children.back().content = value.Encode();
}

// The RSAPublicKey inside the subjectPublicKey BIT STRING, edited by `edit`.
void EditRsaPublicKey(Node& cert, const std::function<void(Node&)>& edit) {
  Node& bits = cert.At({kTbs, kSpki, 1});
  // The first content octet of a BIT STRING counts its unused bits. It is skipped here to reach
  // the key's DER, and written again as 00 below. In the parsed key, child 0 is the modulus and
  // child 1 the exponent.
  Node key = Node::Parse(std::span(bits.content).subspan(1));
  edit(key);
  bits.content = {0x00};
  const Bytes encoded = key.Encode();
  bits.content.insert(bits.content.end(), encoded.begin(), encoded.end());
}

class X509ParseTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the file is read again each time and no test sees
  // another's changes.
  Bytes ca_der_ = BlockOf(kTestData + "/x509/ca.pem");
};

TEST_F(X509ParseTest, EachBrokenElementNamesItself) {
  struct Row {
    const char* name;
    // Returns the octets to parse, so a row can also damage the encoding itself, for example by
    // dropping its last octet, which no edit of the tree could do.
    std::function<Bytes(Node&)> make;  // edits the parsed CA and encodes it
    const char* want;                  // empty: parses
  };
  auto edit = [](std::function<void(Node&)> f) {
    // `f` is captured by copy because the returned lambda outlives the call to `edit`.
    return [f](Node& cert) {
      f(cert);
      return cert.Encode();
    };
  };
  // A well-formed element, 05 00, appended where nothing more may follow, so that only its
  // presence is wrong and not its encoding.
  const Node null = Primitive(0x05, {});
  const Row rows[] = {
      {"unchanged", edit([](Node&) {}), ""},
      // Certificate ::= SEQUENCE
      {"empty input", [](Node&) { return Bytes{}; }, "x509: malformed certificate"},
      {"outer not a sequence", edit([](Node& c) { c.tag = 0x31; }), "x509: malformed certificate"},
      {"outer cut short",
       [](Node& c) {
         Bytes der = c.Encode();
         // The outer length still counts the octet removed here.
         der.pop_back();
         return der;
       },
       "x509: malformed certificate"},
      {"element after the signature", edit([&](Node& c) { c.children.push_back(null); }),
       "x509: malformed certificate"},
      {"bytes after the certificate",
       [](Node& c) {
         Bytes der = c.Encode();
         // This octet lies outside the outer SEQUENCE, so it is reported as trailing data, unlike
         // the extra child in the row before, which lies inside.
         der.push_back(0);
         return der;
       },
       "x509: trailing data"},
      // tbsCertificate
      {"tbs not a sequence", edit([](Node& c) { c.At({kTbs}).tag = 0x31; }),
       "x509: malformed tbs certificate"},
      {"element after the extensions", edit([&](Node& c) { c.At({kTbs}).children.push_back(null); }),
       "x509: malformed tbs certificate"},
      // Extensions belong to version 3 only.
      {"version 1 with extensions",
       edit([](Node& c) { c.At({kTbs}).children.erase(c.At({kTbs}).children.begin()); }),
       "x509: malformed tbs certificate"},
      // version [0] EXPLICIT Version
      {"version not an integer", edit([](Node& c) {
         c.At({kTbs, kVersion, 0}).tag = 0x04;
       }),
       "x509: malformed version"},
      {"version negative", edit([](Node& c) {
         // ff is -1 in two's complement.
         c.At({kTbs, kVersion, 0}).content = {0xff};
       }),
       "x509: malformed version"},
      {"version two integers", edit([](Node& c) {
         // The appended node is an element of the same vector. push_back allows that: the copy is
         // made correctly even when the vector has to grow.
         c.At({kTbs, kVersion}).children.push_back(c.At({kTbs, kVersion, 0}));
       }),
       "x509: malformed version"},
      {"version 4", edit([](Node& c) {
         // Versions are encoded from zero, so 3 stands for version 4, while the valid version 3 is
         // encoded as 2.
         c.At({kTbs, kVersion, 0}).content = {0x03};
       }),
       "x509: invalid version"},
      {"version huge", edit([](Node& c) {
         // 01 00 is 256. A reader that kept only the low octet would see 0 and take it for version
         // 1.
         c.At({kTbs, kVersion, 0}).content = {0x01, 0x00};
       }),
       "x509: invalid version"},
      // serialNumber
      {"serial not an integer", edit([](Node& c) {
         c.At({kTbs, kSerial}).tag = 0x04;
       }),
       "x509: malformed serial number"},
      {"serial not minimal", edit([](Node& c) {
         // The leading 00 is needed only when the next octet has its top bit set; before 01 it
         // makes the INTEGER longer than DER allows.
         c.At({kTbs, kSerial}).content = {0x00, 0x01};
       }),
       "x509: malformed serial number"},
      {"serial negative", edit([](Node& c) {
         // With its top bit set and nothing before it, 80 reads as -128.
         c.At({kTbs, kSerial}).content = {0x80};
       }),
       "x509: negative serial number"},
      {"serial zero", edit([](Node& c) {
         c.At({kTbs, kSerial}).content = {0x00};
       }),
       ""},
      // signature AlgorithmIdentifier
      {"signature algorithm not a sequence", edit([](Node& c) {
         c.At({kTbs, kInnerAlgorithm}).tag = 0x31;
       }),
       "x509: malformed signature algorithm identifier"},
      {"signature algorithm bad oid", edit([](Node& c) {
         // An OBJECT IDENTIFIER needs at least one octet of content.
         c.At({kTbs, kInnerAlgorithm, 0}).content = {};
       }),
       "x509: malformed signature algorithm identifier"},
      // issuer Name
      {"issuer not a sequence", edit([](Node& c) {
         c.At({kTbs, kIssuer}).tag = 0x31;
       }),
       "x509: malformed issuer"},
      {"issuer rdn not a set", edit([](Node& c) {
         c.At({kTbs, kIssuer, 0}).tag = 0x30;
       }),
       "x509: invalid RDNSequence: expected a non-empty SET of attributes"},
      {"issuer rdn empty", edit([](Node& c) {
         // An RDN must hold at least one attribute, while the whole subject may be empty, as a
         // later row shows.
         c.At({kTbs, kIssuer, 0}).children.clear();
       }),
       "x509: invalid RDNSequence: expected a non-empty SET of attributes"},
      // validity Validity
      {"validity not a sequence", edit([](Node& c) {
         c.At({kTbs, kValidity}).tag = 0x31;
       }),
       "x509: malformed validity"},
      {"validity third time", edit([](Node& c) {
         c.At({kTbs, kValidity}).children.push_back(c.At({kTbs, kValidity, 0}));
       }),
       "x509: malformed validity"},
      {"notBefore month 13", edit([](Node& c) {
         // UTCTime is YYMMDDHHMMSSZ. The certificate's own value is 261215140111Z, so only the
         // month differs and the length stays right.
         c.At({kTbs, kValidity, 0}).content = Text("261315140111Z");
       }),
       "x509: malformed notBefore time"},
      {"notBefore not a time", edit([](Node& c) {
         c.At({kTbs, kValidity, 0}).tag = 0x04;
       }),
       "x509: malformed notBefore time"},
      {"notAfter with fraction", edit([](Node& c) {
         // The original value with .5 added: X.509 times carry whole seconds only.
         c.At({kTbs, kValidity, 1}).content = Text("20540502140111.5Z");
       }),
       "x509: malformed notAfter time"},
      // Beyond what the clock's time_point holds: clamped, not overflowed.
      {"notAfter in 9999", edit([](Node& c) {
         // Only success is checked here, not which time the clamping gives.
         c.At({kTbs, kValidity, 1}).content = Text("99991231235959Z");
       }),
       ""},
      // subject Name
      {"subject not a sequence", edit([](Node& c) {
         c.At({kTbs, kSubject}).tag = 0x31;
       }),
       "x509: malformed subject"},
      {"subject attribute without value", edit([](Node& c) {
         // Path: subject, first RDN, first attribute. Its OID stays and its value goes.
         c.At({kTbs, kSubject, 0, 0}).children.pop_back();
       }),
       "x509: invalid RDNSequence: malformed attribute type and value"},
      {"empty subject", edit([](Node& c) {
         c.At({kTbs, kSubject}).children.clear();
       }),
       ""},
      // subjectPublicKeyInfo
      {"spki not a sequence", edit([](Node& c) {
         c.At({kTbs, kSpki}).tag = 0x31;
       }),
       "x509: malformed spki"},
      {"spki algorithm not a sequence", edit([](Node& c) {
         c.At({kTbs, kSpki, 0}).tag = 0x31;
       }),
       "x509: malformed public key algorithm identifier"},
      {"subjectPublicKey not a bit string", edit([](Node& c) {
         c.At({kTbs, kSpki, 1}).tag = 0x04;
       }),
       "x509: malformed subjectPublicKey"},
      {"element after subjectPublicKey", edit([&](Node& c) {
         c.At({kTbs, kSpki}).children.push_back(null);
       }),
       "x509: malformed spki"},
      {"rsa parameters missing", edit([](Node& c) {
         // Child 0 of the algorithm is its OID and child 1 the NULL. Leaving the NULL out is an
         // error for RSA, not a short form of it.
         c.At({kTbs, kSpki, 0}).children.pop_back();
       }),
       "x509: RSA key parameters are not NULL"},
      {"rsa key not a sequence", edit([](Node& c) { EditRsaPublicKey(c, [](Node& k) { k.tag = 0x31; }); }),
       "x509: invalid RSA public key"},
      {"rsa modulus negative",
       edit([](Node& c) { EditRsaPublicKey(c, [](Node& k) { k.children[0].content = {0x80}; }); }),
       "x509: invalid RSA modulus"},
      {"rsa exponent zero",
       edit([](Node& c) { EditRsaPublicKey(c, [](Node& k) { k.children[1].content = {0x00}; }); }),
       "x509: invalid RSA public exponent"},
      // Unknown algorithms are recorded and accepted.
      {"unknown key algorithm", edit([](Node& c) {
         // This is 1.3.6.1.4.1, where 2b is 43 = 1 * 40 + 3. The key bits are still the RSA ones,
         // which must not matter once the algorithm is unknown.
         c.At({kTbs, kSpki, 0, 0}).content = {0x2b, 0x06, 0x01, 0x04, 0x01};
       }),
       ""},
      // issuerUniqueID, subjectUniqueID [1], [2] IMPLICIT BIT STRING
      {"unique identifiers", edit([](Node& c) {
         auto& tbs = c.At({kTbs}).children;
         // Inserting at kExtensions puts both identifiers after the key and before the extensions,
         // the order the TBS requires. The second value, 04 f0, declares four unused bits, and the
         // low four bits of f0 are zero as DER demands.
         tbs.insert(tbs.begin() + kExtensions,
                    {Primitive(0x81, {0x00, 0x01}), Primitive(0x82, {0x04, 0xf0})});
       }),
       ""},
      {"issuerUniqueID eight unused bits", edit([](Node& c) {
         auto& tbs = c.At({kTbs}).children;
         // At most seven bits of the last octet can be unused, so 08 is out of range.
         tbs.insert(tbs.begin() + kExtensions, Primitive(0x81, {0x08, 0x00}));
       }),
       "x509: malformed issuerUniqueID"},
      {"subjectUniqueID without initial octet", edit([](Node& c) {
         auto& tbs = c.At({kTbs}).children;
         tbs.insert(tbs.begin() + kExtensions, Primitive(0x82, {}));
       }),
       "x509: malformed subjectUniqueID"},
      // An identifier recognised by its tag alone, at the end of the TBS:
      // its length running past that end is its own error.
      {"issuerUniqueID length past the end", edit([](Node& c) {
         // `raw` bypasses the length calculation: 81 05 00 promises five octets and has one. The
         // TBS around it still gets a correct length, so the overrun is the identifier's alone.
         c.At({kTbs}).children.back() = Node{0, {}, {}, {0x81, 0x05, 0x00}};
       }),
       "x509: malformed issuerUniqueID"},
      {"subjectUniqueID length past the end", edit([](Node& c) {
         // 83 announces three length octets but only one follows, so here the length itself is
         // incomplete.
         c.At({kTbs}).children.back() = Node{0, {}, {}, {0x82, 0x83, 0x01}};
       }),
       "x509: malformed subjectUniqueID"},
      // extensions [3] EXPLICIT Extensions
      {"extensions not a sequence", edit([](Node& c) {
         c.At({kTbs, kExtensions, 0}).tag = 0x31;
       }),
       "x509: malformed extensions"},
      {"extension not a sequence", edit([](Node& c) { Extension(c, kSki).tag = 0x31; }),
       "x509: malformed extension"},
      {"extension critical not DER", edit([](Node& c) {
         auto& fields = Extension(c, kSki).children;
         // The flag belongs between the OID and the value. DER writes TRUE as ff only; 01 would be
         // true in BER but is no DER.
         fields.insert(fields.begin() + 1, Primitive(0x01, {0x01}));
       }),
       "x509: malformed extension"},
      {"extension value not an octet string",
       edit([](Node& c) { Extension(c, kSki).children.back().tag = 0x03; }), "x509: malformed extension"},
      {"duplicate extension", edit([](Node& c) {
         c.At({kTbs, kExtensions, 0}).children.push_back(Extension(c, kSki));
       }),
       "x509: duplicate extension 2.5.29.14"},
      {"unknown critical extension", edit([](Node& c) {
         // The critical flag is valid here, and the parse is expected to succeed: an unknown
         // critical extension is no parse error, so refusing it is left to whoever uses the
         // certificate.
         c.At({kTbs, kExtensions, 0})
             .children.push_back(Constructed(0x30, {Primitive(0x06, {0x2b, 0x06, 0x01, 0x04, 0x01}),
                                                    Primitive(0x01, {0xff}), Primitive(0x04, {0x05, 0x00})}));
       }),
       ""},
      {"subject key identifier not an octet string",
       edit([](Node& c) { SetExtensionValue(c, kSki, Primitive(0x02, {0x01})); }),
       "x509: invalid subject key identifier"},
      {"authority key identifier extra field", edit([](Node& c) {
         // 80 is the key identifier's own tag; the NULL after it matches no field of the SEQUENCE.
         SetExtensionValue(c, kAki, Constructed(0x30, {Primitive(0x80, {1}), Primitive(0x05, {})}));
       }),
       "x509: invalid authority key identifier"},
      {"basic constraints cA not DER", edit([](Node& c) {
         SetExtensionValue(c, kBasicConstraints, Constructed(0x30, {Primitive(0x01, {0x01})}));
       }),
       "x509: invalid basic constraints"},
      {"basic constraints negative path length", edit([](Node& c) {
         // The flag is valid this time, so the failure comes from the path length, ff, which is
         // -1.
         SetExtensionValue(c, kBasicConstraints,
                           Constructed(0x30, {Primitive(0x01, {0xff}), Primitive(0x02, {0xff})}));
       }),
       "x509: invalid basic constraints"},
      {"extended key usage not oids",
       edit([](Node& c) { SetExtensionValue(c, kEku, Constructed(0x30, {Primitive(0x02, {1})})); }),
       "x509: invalid extended key usage"},
      {"san not a sequence", edit([](Node& c) { SetExtensionValue(c, kSan, Primitive(0x82, Text("a"))); }),
       "x509: invalid subject alternative name"},
      {"san ip address of 5 octets", edit([](Node& c) {
         // 87 tags an iPAddress, which is four octets for IPv4 or sixteen for IPv6.
         SetExtensionValue(c, kSan, Constructed(0x30, {Primitive(0x87, {1, 2, 3, 4, 5})}));
       }),
       "x509: cannot parse IP address of length 5"},
      {"san dns name not ascii", edit([](Node& c) {
         // 82 tags a dNSName. The octets c3 a4 lie above 7f and so outside IA5String.
         SetExtensionValue(c, kSan, Constructed(0x30, {Primitive(0x82, Text("b\xc3\xa4r"))}));
       }),
       "x509: SAN dNSName is not an IA5String"},
      {"san other name forms skipped", edit([](Node& c) {
         // 81 is an e-mail address and 86 a URI; neither kind makes the parse fail.
         SetExtensionValue(c, kSan,
                           Constructed(0x30, {Primitive(0x81, Text("a@b.test")),
                                              Primitive(0x86, Text("https://b.test/"))}));
       }),
       ""},
      // signatureAlgorithm
      {"outer algorithm not a sequence", edit([](Node& c) { c.At({kOuterAlgorithm}).tag = 0x31; }),
       "x509: malformed algorithm identifier"},
      {"outer algorithm differs", edit([](Node& c) { c.At({kOuterAlgorithm}).children.pop_back(); }),
       "x509: inner and outer signature algorithm identifiers don't match"},
      // signatureValue
      {"signature not a bit string", edit([](Node& c) { c.At({kSignature}).tag = 0x04; }),
       "x509: malformed signature"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The tree is parsed anew for each row, so one row's edit cannot reach the next.
    Node cert = Node::Parse(ca_der_);
    const Bytes der = row.make(cert);
    base::Result<Certificate> parsed = ParseCertificate(der);
    if (*row.want == '\0') {
      EXPECT_TRUE(parsed.ok()) << parsed.error().message;
    } else {
      // Stops the whole test when a damaged certificate is accepted, because the next line needs
      // an error to read. A merely different text lets the remaining rows run.
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message, row.want);
    }
  }
}

// The expected values are spelled out instead of being derived with the parser, so a misread field
// cannot confirm itself.
TEST_F(X509ParseTest, ReadsBackTheFieldsOfAKnownCertificate) {
  base::Result<Certificate> parsed = ParseCertificate(ca_der_);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const Certificate& cert = *parsed;

  EXPECT_EQ(cert.raw, ca_der_);
  EXPECT_EQ(cert.version, 3);
  EXPECT_EQ(cert.serial, (Bytes{0x72, 0xdf, 0xf3, 0xf2, 0x0c, 0xb4, 0x9e, 0x5e, 0xb1, 0x21,
                                0xd1, 0xca, 0x75, 0xec, 0x3f, 0xc2, 0x01, 0x35, 0x0d, 0x6b}));
  EXPECT_EQ(cert.signature_algorithm, "1.2.840.113549.1.1.11");
  // CN=Loader Test CA, O=pemwright, both UTF8String, as octets.
  Bytes subject = {0x30, 0x2d, 0x31, 0x17, 0x30, 0x15, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x0e};
  const Bytes cn = Text("Loader Test CA");
  subject.insert(subject.end(), cn.begin(), cn.end());
  const Bytes o = Text("pemwright");
  // The nine octets of text take 11 with their header, 16 with the OID, 18 with the SEQUENCE and
  // 20 with the SET. The first RDN takes 25 in the same way, and 25 + 20 = 45 is the 2d at the
  // start.
  subject.insert(subject.end(), {0x31, 0x12, 0x30, 0x10, 0x06, 0x03, 0x55, 0x04, 0x0a, 0x0c, 0x09});
  subject.insert(subject.end(), o.begin(), o.end());
  EXPECT_EQ(cert.raw_subject, subject);
  // Issuer and subject are the same octets because the CA issued itself; the two key identifiers
  // below agree for the same reason.
  EXPECT_EQ(cert.raw_issuer, subject);

  using namespace std::chrono;
  // notBefore is a UTCTime, notAfter a GeneralizedTime (2054).
  EXPECT_EQ(cert.not_before, sys_days(year(2026) / 12 / 15) + hours(14) + minutes(1) + seconds(11));
  // The two-digit year of a UTCTime reaches only to 2049 in X.509, so 2054 has to be a
  // GeneralizedTime.
  EXPECT_EQ(cert.not_after, sys_days(year(2054) / 5 / 2) + hours(14) + minutes(1) + seconds(11));

  // Twenty octets, without the header of the OCTET STRING that wraps them inside the extension
  // value.
  const Bytes key_id = {0xb9, 0x63, 0xad, 0x18, 0xfd, 0x11, 0x4b, 0x05, 0xd7, 0x89,
                        0xd4, 0x86, 0xe0, 0x65, 0x8e, 0x04, 0xc7, 0x05, 0x94, 0x85};
  EXPECT_EQ(cert.subject_key_id, key_id);
  EXPECT_EQ(cert.authority_key_id, key_id);
  EXPECT_TRUE(cert.basic_constraints_valid);
  EXPECT_TRUE(cert.is_ca);
  EXPECT_EQ(cert.ext_key_usages,
            (std::vector<ExtKeyUsage>{ExtKeyUsage::kServerAuth, ExtKeyUsage::kClientAuth}));
  // A usage outside the enumeration is kept as a dotted OID in a list of its own, not dropped.
  EXPECT_EQ(cert.unknown_ext_key_usages, std::vector<std::string>{"1.3.6.1.5.5.7.3.3"});
  EXPECT_EQ(cert.dns_names, (std::vector<std::string>{"ca.example.test", "localhost"}));
  ASSERT_EQ(cert.ip_addresses.size(), 2u);
  EXPECT_EQ(cert.ip_addresses[0], (Bytes{192, 0, 2, 7}));
  EXPECT_EQ(cert.ip_addresses[1], (Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // Guards the indexing below, and ties the count to the kSki to kSan constants that the table of
  // broken elements relies on.
  ASSERT_EQ(cert.extensions.size(), 5u);
  EXPECT_EQ(cert.extensions[kBasicConstraints].oid, "2.5.29.19");
  EXPECT_TRUE(cert.extensions[kBasicConstraints].critical);
  EXPECT_FALSE(cert.extensions[kSan].critical);

  EXPECT_EQ(cert.public_key_algorithm, "1.2.840.113549.1.1.1");
  ASSERT_TRUE(cert.rsa_public_key.has_value());
  // The private key file supplies the expected public key, so the modulus need not be written out
  // here. The check above must come first, since the optional is dereferenced below.
  base::Result<rsa::PrivateKey> key = rsa::ParsePkcs1PrivateKey(BlockOf(kTestData + "/x509/ca.key"));
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_TRUE(rsa::SamePublicKey(*cert.rsa_public_key, rsa::PublicKeyOf(*key)));
  // 256 octets are a 2048-bit RSA signature; the leading octet of the BIT STRING that counts
  // unused bits is not part of it.
  EXPECT_EQ(cert.signature.size(), 256u);
}

TEST_F(X509ParseTest, OtherKeyAlgorithmsAreRecorded) {
  // id-ecPublicKey with the named curve prime256v1.
  Node cert = Node::Parse(ca_der_);
  Node& algorithm = cert.At({kTbs, kSpki, 0});
  // The octets of 1.2.840.10045.2.1: 2a is 1 * 40 + 2, 86 48 is 6 * 128 + 72 = 840, and ce 3d is
  // 78 * 128 + 61 = 10045.
  algorithm.children[0].content = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
  // Takes the place of the NULL. The subjectPublicKey still holds an RSA key, so success also
  // shows that the key bits are not checked against the curve.
  algorithm.children[1] = Primitive(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07});
  base::Result<Certificate> parsed = ParseCertificate(cert.Encode());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->public_key_algorithm, "1.2.840.10045.2.1");
  EXPECT_FALSE(parsed->rsa_public_key.has_value());
}

TEST_F(X509ParseTest, AKeyReadAsACertificateIsNotOne) {
  base::Result<Certificate> parsed = ParseCertificate(BlockOf(kTestData + "/x509/ca.key"));
  ASSERT_FALSE(parsed.ok());
  // A PKCS #1 key is a SEQUENCE too, so the outer element reads well. The error comes one level
  // down, where an INTEGER stands in place of the TBS.
  EXPECT_EQ(parsed.error().message, "x509: malformed tbs certificate");
}

// Damaged certificates never crash the parser and always fail with an
// "x509: " text.
TEST_F(X509ParseTest, TruncatedOrFlippedCertificatesFailCleanly) {
  // Runs over the proper prefixes, from no octets to all but the last; the full length is left out
  // because it parses.
  for (size_t length = 0; length < ca_der_.size(); ++length) {
    base::Result<Certificate> parsed = ParseCertificate(std::span(ca_der_).first(length));
    ASSERT_FALSE(parsed.ok()) << length;
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest of the text.
    ASSERT_EQ(parsed.error().message.rfind("x509: ", 0), 0u) << parsed.error().message;
  }
  // Flipping bits of the header octets and of the tbsCertificate's fields up
  // to the public key; most flips there make the certificate malformed.
  for (size_t i = 0; i < 200; ++i) {
    // Visits the eight bits from 01 to 80. Shifting 80 once more gives 100, which no longer fits
    // in a uint8_t and leaves 0, ending the loop.
    for (uint8_t bit = 1; bit != 0; bit <<= 1) {
      Bytes der = ca_der_;
      der[i] ^= bit;
      base::Result<Certificate> parsed = ParseCertificate(der);
      // Some flips leave a valid certificate, for example a changed letter in a name, so success
      // is allowed and only the text of a failure is checked.
      if (!parsed.ok()) {
        ASSERT_EQ(parsed.error().message.rfind("x509: ", 0), 0u) << parsed.error().message;
      }
    }
  }
}

// The system's trust store is a corpus of real certificates of every age.
TEST(X509ParseSystemTest, EveryCertificateInTheSystemStoreParses) {
  size_t count = 0;
  // Failures are gathered rather than asserted one by one, so a single run names all the files
  // that do not parse.
  std::vector<std::string> failures;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/ssl/certs")) {
    // The store usually also holds links named by hash and a bundle with other extensions;
    // skipping them avoids parsing the same certificates again.
    if (entry.path().extension() != ".pem") continue;
    std::optional<pem::Block> block = pem::FindBlock(ReadFile(entry.path()));
    ASSERT_TRUE(block.has_value()) << entry.path();
    base::Result<Certificate> parsed = ParseCertificate(block->bytes);
    if (!parsed.ok()) failures.push_back(entry.path().string() + ": " + parsed.error().message);
    ++count;
  }
  // Without this check an empty store would pass, since no file means no failure.
  ASSERT_GT(count, 0u) << "/etc/ssl/certs holds no certificates; install ca-certificates";
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace pki::x509
