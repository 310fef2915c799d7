/*
 * Issues certificates through SignCertificate and compares the resulting DER, octet by octet, with
 * values built by hand, by OpenSSL or from fixed hex. A test fills a CertificateTemplate, signs it
 * with one of the fixture's RSA keys, and hands the octets to Parse, which pairs them with a node
 * tree from a separate parser so that single fields can be picked out by position. Leaf tests
 * first call MakeCa, since signing under a CA needs its subject octets, key identifier and public
 * key. The openssl tool and a Python parser give a second opinion on some of the results. Failure
 * cases compare exact error messages, and with them the order in which the signer makes its
 * checks.
 */
#include "pki/x509/sign.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pki/pem/decode.h"
#include "pki/pem/encode.h"
#include "pki/rsa/keygen.h"
#include "pki/rsa/pkcs1_parse.h"
#include "pki/test_util.h"

namespace {

using namespace std::chrono;
using pki::rsa::PrivateKey;
using pki::x509::Certificate;
using pki::x509::CertificateTemplate;
using pki::x509::ExtKeyUsage;
using pki_test::Asn1Node;
using pki_test::Bytes;
using pki_test::BytesEqual;
using pki_test::FromHex;

// A whole AlgorithmIdentifier: SEQUENCE of 13 octets (0d), made of an 11-octet OID element and the
// 2-octet NULL. It is compared with Whole(), so the header octets belong in it.
constexpr char kSha256WithRsa[] = "300d06092a864886f70d01010b0500";
// The OID constants hold content octets only, without the 06 03 header, because Extension::oid is
// filled from Content(). 55 1d 0e reads as 2.5.29.14.
constexpr char kSubjectKeyIdOid[] = "551d0e";
constexpr char kExtKeyUsageOid[] = "551d25";
constexpr char kAuthorityKeyIdOid[] = "551d23";
constexpr char kSubjectAltNameOid[] = "551d11";

// The result counts whole seconds, not nanoseconds, so that dates such as 9999-12-31 fit. The year
// is a signed int because the tests also need year -1 and year 10000.
sys_seconds At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// The result is built in a separate vector, so a caller may pass the variable it assigns to, as in
// names = Concat({names, ...}).
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A short-form DER element, for expected values built by hand.
Bytes Tlv(uint8_t tag, const Bytes& content) {
  // The length is one octet, so content must stay at or below 127 octets. At 128 the octet would
  // become 0x80, which no longer means a short-form length, and the expected value would be wrong
  // without any failure here.
  return Concat({{tag, static_cast<uint8_t>(content.size())}, content});
}

// The Name with one commonName of the given string tag.
Bytes NameDer(uint8_t string_tag, const std::string& common_name) {
  // Built from the inside out: string, then SEQUENCE of OID and string, then SET, then the outer
  // SEQUENCE. For "name" with tag 13 the string takes 6 octets and the OID element 5, so the
  // lengths from the inside are 0b, 0d and 0f.
  return Tlv(
      0x30,
      Tlv(0x31, Tlv(0x30, Concat({FromHex("0603550403"), Tlv(string_tag, pki_test::ToBytes(common_name))}))));
}

// Gives the 16-octet IPv4-mapped form, ten zero octets and ff ff before the address. The signer is
// expected to recognise that prefix and write only the last four octets.
pki::x509::IpAddress Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// SubjectPublicKeyInfo as OpenSSL itself encodes it.
Bytes OpenSslSpki(const pki::rsa::PublicKey& key) {
  base::Result<pki::rsa::EvpPkeyPtr> pkey = pki::rsa::ToEvpPkey(key);
  EXPECT_TRUE(pkey.ok());
  unsigned char* out = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, and the caller must
  // free it with OPENSSL_free. It returns a negative length on failure; the clamp to 0 then gives
  // an empty vector, which makes the caller's comparison fail instead of building a reversed
  // range.
  const int length = i2d_PUBKEY(pkey->get(), &out);
  Bytes spki(out, out + std::max(length, 0));
  OPENSSL_free(out);
  return spki;
}

// Holds copies of the octets, so an Extension stays valid after the Parsed it came from is gone.
// The optional keeps "critical not written" apart from "critical written as FALSE", which DER
// forbids for a default value.
struct Extension {
  Bytes oid;
  std::optional<Bytes> critical;  // the BOOLEAN's content, when written
  Bytes value;                    // the content of extnValue
};

// A certificate read back by the independent parser, with its parts.
struct Parsed {
  // The nodes are turned into octets by reading this buffer, so it must remain the one that cert
  // was parsed from.
  Bytes der;
  Asn1Node cert;

  // Positions in tbs, given that the version is written: 0 version, 1 serial number, 2 signature
  // algorithm, 3 issuer, 4 validity, 5 subject, 6 subjectPublicKeyInfo, 7 extensions. The
  // reference points into this object and must not outlive it.
  const Asn1Node& tbs() const { return cert[0]; }
  // Whole includes the tag and length octets and Content leaves them out: for the version field,
  // Whole gives a0 03 02 01 02. Expected values must be built to match the one that is used.
  Bytes Whole(const Asn1Node& node) const { return node.Whole(der); }
  Bytes Content(const Asn1Node& node) const { return node.Content(der); }

  std::vector<Extension> Extensions() const {
    std::vector<Extension> out;
    // With fewer than eight fields there is no index 7 to read. The empty list then makes the
    // caller's own check on the extensions fail.
    if (tbs().size() < 8) return out;
    EXPECT_EQ(tbs()[7].type, "cont [ 3 ]");
    // The [3] tag is explicit: its one child is the SEQUENCE that holds the extensions, hence the
    // extra [0].
    for (const Asn1Node& e : tbs()[7][0].children) {
      // An extension has two or three children, because critical may be left out. The value is the
      // last child either way, and only with three children is the middle one the critical flag.
      Extension ext{Content(e[0]), std::nullopt, Content(e[e.size() - 1])};
      if (e.size() == 3) ext.critical = Content(e[1]);
      out.push_back(ext);
    }
    return out;
  }
  std::vector<Bytes> ExtensionOids() const {
    std::vector<Bytes> oids;
    for (const Extension& e : Extensions()) oids.push_back(e.oid);
    return oids;
  }
  // Returns a copy of the first match, so duplicates go unnoticed here; tests that care about the
  // exact set compare ExtensionOids() or the count instead.
  std::optional<Extension> Find(const char* oid) const {
    for (const Extension& e : Extensions()) {
      if (e.oid == FromHex(oid)) return e;
    }
    return std::nullopt;
  }
};

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value, so
// a test goes on after a failure here. Eight fields are demanded, so a certificate without
// extensions counts as a failure.
Parsed Parse(const Bytes& der) {
  Asn1Node root = pki_test::ParseDer(der);
  EXPECT_EQ(root.size(), 1u);
  Parsed parsed{der, root.size() == 1 ? root[0] : Asn1Node{}};
  EXPECT_EQ(parsed.cert.size(), 3u);
  EXPECT_EQ(parsed.tbs().size(), 8u) << "tbsCertificate fields";
  return parsed;
}

// Loads the certificate with Python's cryptography package, whose parser
// accepts strict DER only, and touches every extension.
void ExpectStrictDer(const Bytes& der) {
  pki_test::TempDir dir;
  pki_test::WriteFile(dir / "c.der", der);
  // The package parses extensions when they are asked for, so loading alone would not reach them;
  // the list and the two name strings force that work. Standard error is merged into the output,
  // so a traceback shows up in the failed comparison.
  const pki_test::CommandResult result = pki_test::Run(
      "/usr/bin/python3 -c 'import sys; from cryptography import x509; "
      "c = x509.load_der_x509_certificate(open(sys.argv[1], \"rb\").read()); "
      "[e.value for e in c.extensions]; c.subject.rfc4514_string(); "
      "c.issuer.rfc4514_string(); print(\"ok\")' " +
      (dir / "c.der") + " 2>&1");
  EXPECT_EQ(result.output, "ok\n");
}

// Runs openssl verify on `leaf` with `ca` as the trusted root.
pki_test::CommandResult OpenSslVerify(const Bytes& ca, const Bytes& leaf) {
  pki_test::TempDir dir;
  pki_test::WriteFile(dir / "ca.pem", pki_test::ToBytes(pki::pem::Encode("CERTIFICATE", ca)));
  pki_test::WriteFile(dir / "leaf.pem", pki_test::ToBytes(pki::pem::Encode("CERTIFICATE", leaf)));
  // The time check is off because the leaf template ends in 2025 and the result must not depend on
  // the day of the run. By default openssl does not check the signature of a self-signed root;
  // -check_ss_sig makes it do so, which matters when the same certificate is passed as both CA and
  // leaf.
  return pki_test::Run("openssl verify -no_check_time -check_ss_sig -CAfile " + (dir / "ca.pem") + " " +
                       (dir / "leaf.pem") + " 2>&1");
}

// A 512-bit key made with the openssl command line: the generator itself
// makes nothing that small.
PrivateKey LoadKey(const std::string& name) {
  // Reads a PEM file from the pkcs1 test data directory, takes the block that FindBlock returns
  // and parses its octets as a PKCS#1 key. The 16384-bit key is loaded this way too.
  std::ifstream in(std::string(PEMWRIGHT_TESTDATA) + "/pkcs1/" + name, std::ios::binary);
  const std::vector<uint8_t> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto block = pki::pem::FindBlock(text);
  EXPECT_TRUE(block.has_value());
  return pki::rsa::ParsePkcs1PrivateKey(block->bytes).value();
}

class SignTest : public ::testing::Test {
 protected:
  // RSA key generation is slow, so the keys are made once for the whole suite and shared. Tests
  // must treat them as read-only; one that needs a damaged key works on a clone.
  static void SetUpTestSuite() {
    ca_key_ = new PrivateKey(pki::rsa::GenerateKey(2048).value());
    leaf_key_ = new PrivateKey(pki::rsa::GenerateKey(2048).value());
    small_key_ = new PrivateKey(LoadKey("rsa512.key"));
  }
  static void TearDownTestSuite() {
    delete ca_key_;
    delete leaf_key_;
    delete small_key_;
  }

  // The end date is the first second of 2050, which is where the encoding changes to
  // GeneralizedTime. The default CA therefore shows both time types in one certificate.
  static CertificateTemplate CaTemplate(const std::string& common_name) {
    CertificateTemplate tmpl;
    tmpl.common_name = common_name;
    tmpl.not_before = At(2024, 5, 6, 7, 8, 9);
    tmpl.not_after = At(2050, 1, 1, 0, 0, 0);
    tmpl.is_ca = true;
    tmpl.basic_constraints_valid = true;
    return tmpl;
  }

  // Both dates lie before 2050, and the CA fields keep their defaults. Names and addresses are
  // left for the test to add.
  static CertificateTemplate LeafTemplate(const std::string& common_name, ExtKeyUsage usage) {
    CertificateTemplate tmpl;
    tmpl.common_name = common_name;
    tmpl.not_before = At(2024, 5, 6, 7, 8, 9);
    tmpl.not_after = At(2025, 5, 6, 7, 8, 9);
    tmpl.ext_key_usages = {usage};
    return tmpl;
  }

  // A self-signed CA named "name" with its parsed parent record, made by
  // hand from the certificate's octets as issuance uses them.
  struct Ca {
    // Both forms are needed: der goes to openssl verify as the trusted root, while parent is what
    // SignCertificate takes.
    Bytes der;
    Certificate parent;
  };
  static Ca MakeCa() {
    // A null parent asks for a self-signed certificate. The subject key is the public half of the
    // signing key, as openssl verify will need it to be.
    base::Result<Bytes> der =
        pki::x509::SignCertificate(CaTemplate("name"), nullptr, pki::rsa::PublicKeyOf(*ca_key_), *ca_key_);
    EXPECT_TRUE(der.ok()) << der.error().message;
    const Parsed parsed = Parse(*der);
    Ca ca{*der, {}};
    ca.parent.raw = *der;
    // The subject is taken as raw octets, header included, because the signer copies it into the
    // leaf's issuer field and compares it with the leaf's subject.
    ca.parent.raw_subject = parsed.Whole(parsed.tbs()[5]);
    const Bytes ski_value = parsed.Find(kSubjectKeyIdOid).value().value;  // 04 14 ...
    // The extension value is itself an OCTET STRING: 04, 14 (20 in decimal), then 20 octets. The
    // first two are dropped because the authority key identifier wraps the bare octets in a tag of
    // its own.
    ca.parent.subject_key_id = Bytes(ski_value.begin() + 2, ski_value.end());
    ca.parent.rsa_public_key = pki::rsa::PublicKeyOf(*ca_key_);
    return ca;
  }

  // The subject key is always the leaf key and the signer always the CA key, so parent must carry
  // the CA's public key or signing fails. On failure the test is marked failed and an empty Parsed
  // comes back.
  static Parsed SignLeaf(const CertificateTemplate& tmpl, const Certificate& parent) {
    base::Result<Bytes> der =
        pki::x509::SignCertificate(tmpl, &parent, pki::rsa::PublicKeyOf(*leaf_key_), *ca_key_);
    EXPECT_TRUE(der.ok()) << der.error().message;
    return der.ok() ? Parse(*der) : Parsed{};
  }

  static PrivateKey* ca_key_;
  static PrivateKey* leaf_key_;
  static PrivateKey* small_key_;
};

PrivateKey* SignTest::ca_key_ = nullptr;
PrivateKey* SignTest::leaf_key_ = nullptr;
PrivateKey* SignTest::small_key_ = nullptr;

TEST_F(SignTest, CaProfileHasTheFixedLayout) {
  base::Result<Bytes> der =
      pki::x509::SignCertificate(CaTemplate("name"), nullptr, pki::rsa::PublicKeyOf(*ca_key_), *ca_key_);
  ASSERT_TRUE(der.ok()) << der.error().message;
  const Parsed c = Parse(*der);
  const Asn1Node& tbs = c.tbs();

  // An explicit [0] of three octets around INTEGER 2; versions count from zero, so 2 means version
  // 3.
  EXPECT_TRUE(BytesEqual(c.Whole(tbs[0]), FromHex("a003020102"))) << "version 3";
  EXPECT_EQ(tbs[1].type, "INTEGER");
  // Must be fatal, since the first content octet is read just below. A value of at most 7f there
  // means the INTEGER is not negative.
  ASSERT_GE(tbs[1].length, 1u);
  EXPECT_LE(tbs[1].length, 20u);
  EXPECT_LE(c.Content(tbs[1])[0], 0x7f);
  EXPECT_TRUE(BytesEqual(c.Whole(tbs[2]), FromHex(kSha256WithRsa)));
  // The algorithm stands both inside the signed part and beside the signature, and the two must
  // agree.
  EXPECT_TRUE(BytesEqual(c.Whole(c.cert[1]), FromHex(kSha256WithRsa)));

  // Issuer and subject: the same octets, one PrintableString commonName.
  EXPECT_TRUE(BytesEqual(c.Whole(tbs[5]), NameDer(0x13, "name")));
  EXPECT_TRUE(BytesEqual(c.Whole(tbs[3]), c.Whole(tbs[5])));

  // Not-before is UTCTime; a not-after in 2050 is GeneralizedTime.
  EXPECT_TRUE(BytesEqual(c.Whole(tbs[4][0]), Tlv(0x17, pki_test::ToBytes("240506070809Z"))));
  EXPECT_TRUE(BytesEqual(c.Whole(tbs[4][1]), Tlv(0x18, pki_test::ToBytes("20500101000000Z"))));

  EXPECT_TRUE(BytesEqual(c.Whole(tbs[6]), OpenSslSpki(pki::rsa::PublicKeyOf(*ca_key_))));

  // basicConstraints (critical, cA TRUE), keyUsage (critical, keyCertSign
  // and cRLSign), then subjectKeyIdentifier: the first 20 octets of SHA-256
  // over the subjectPublicKey BIT STRING's content without its initial octet.
  const std::vector<Extension> extensions = c.Extensions();
  ASSERT_EQ(extensions.size(), 3u);
  // The length 0f is 15: 5 octets of OID, 3 of critical and 7 of value. In the next line the BIT
  // STRING 03 02 01 06 has one unused bit; 06 is 00000110, and counted from the top bit that sets
  // bits 5 and 6, keyCertSign and cRLSign.
  EXPECT_TRUE(BytesEqual(c.Whole(tbs[7][0][0]), FromHex("300f 0603551d13 0101ff 0405 30030101ff")));
  EXPECT_TRUE(BytesEqual(c.Whole(tbs[7][0][1]), FromHex("300e 0603551d0f 0101ff 0404 03020106")));
  EXPECT_TRUE(BytesEqual(extensions[2].oid, FromHex(kSubjectKeyIdOid)));
  EXPECT_FALSE(extensions[2].critical.has_value()) << "non-critical is left out";
  // Child 1 of subjectPublicKeyInfo is the BIT STRING. Its first octet counts unused bits and is
  // not part of the key, so the hash starts one octet later.
  const Bytes bit_string = c.Content(tbs[6][1]);
  ASSERT_EQ(bit_string.at(0), 0x00);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bit_string.data() + 1, bit_string.size() - 1, digest);
  EXPECT_TRUE(BytesEqual(extensions[2].value, Concat({FromHex("0414"), Bytes(digest, digest + 20)})));

  // The signature: a BIT STRING of whole octets, the key's size.
  EXPECT_EQ(c.cert[2].type, "BIT STRING");
  // 2048 bits make 256 octets of signature, plus the leading octet that counts unused bits.
  EXPECT_EQ(c.Content(c.cert[2]).size(), 257u);
  EXPECT_EQ(c.Content(c.cert[2])[0], 0x00);

  const pki_test::CommandResult verified = OpenSslVerify(*der, *der);
  EXPECT_EQ(verified.status, 0) << verified.output;
  ExpectStrictDer(*der);
}

TEST_F(SignTest, EncodesEachTimeByItsOwnYear) {
  struct TimeCase {
    const char* name;
    sys_seconds time;
    uint8_t tag;
    const char* text;
  };
  // The rows sit on both sides of each limit: 1949/1950 and 2049/2050, where the tag switches
  // between 17 (two-digit year) and 18 (four-digit year). The later rows check that dates are
  // computed without passing through a type of smaller range.
  const TimeCase cases[] = {
      {"a day in UTCTime", At(2024, 5, 6, 7, 8, 9), 0x17, "240506070809Z"},
      {"first UTCTime year", At(1950, 1, 1, 0, 0, 0), 0x17, "500101000000Z"},
      {"last UTCTime second", At(2049, 12, 31, 23, 59, 59), 0x17, "491231235959Z"},
      {"before 1950", At(1949, 12, 31, 23, 59, 59), 0x18, "19491231235959Z"},
      // Before 1970 the count of seconds is negative; the date still is right.
      {"a second before 1970", At(1969, 12, 31, 23, 59, 59), 0x17, "691231235959Z"},
      {"from 2050 on", At(2050, 1, 1, 0, 0, 0), 0x18, "20500101000000Z"},
      // Past the end of the clock's nanosecond time points (April 2262).
      {"after 2262", At(2262, 6, 1, 12, 0, 0), 0x18, "22620601120000Z"},
      {"last second of 9999", At(9999, 12, 31, 23, 59, 59), 0x18, "99991231235959Z"},
  };
  for (const TimeCase& row : cases) {
    SCOPED_TRACE(row.name);
    CertificateTemplate tmpl = CaTemplate("t");
    tmpl.not_before = row.time;
    // Stays in 2030 even for rows whose not-before is later, such as 2050 or 9999, so this test
    // also relies on the signer not comparing the two dates. It shows as well that one date's form
    // does not affect the other's.
    tmpl.not_after = At(2030, 1, 1, 0, 0, 0);
    base::Result<Bytes> der =
        pki::x509::SignCertificate(tmpl, nullptr, pki::rsa::PublicKeyOf(*ca_key_), *ca_key_);
    ASSERT_TRUE(der.ok()) << der.error().message;
    const Parsed c = Parse(*der);
    EXPECT_TRUE(BytesEqual(c.Whole(c.tbs()[4][0]), Tlv(row.tag, pki_test::ToBytes(row.text))));
    EXPECT_TRUE(BytesEqual(c.Whole(c.tbs()[4][1]), Tlv(0x17, pki_test::ToBytes("300101000000Z"))));
  }
}

// The largest modulus that loads (16384 bits) also signs: the loader's
// ceiling is the signing library's.
TEST_F(SignTest, TheLargestKeyThatLoadsSigns) {
  const PrivateKey largest = LoadKey("rsa16384.key");
  // Checks the test data first: with a smaller key in the file, the signing below would pass
  // without reaching the limit.
  ASSERT_EQ(BN_num_bits(largest.n.get()), 16384);
  base::Result<Bytes> der =
      pki::x509::SignCertificate(CaTemplate("largest"), nullptr, pki::rsa::PublicKeyOf(largest), largest);
  EXPECT_TRUE(der.ok()) << der.error().message;
}

TEST_F(SignTest, RefusesATimeBeyondFourDigitYears) {
  struct Row {
    const char* name;
    sys_seconds not_before, not_after;
    const char* want;
  };
  // Each row has one date out of range and the other within it, so the message must name the right
  // field. The year is printed without padding, as in -1-12-31.
  const Row rows[] = {
      {"not-after in 10000", At(2024, 5, 6, 7, 8, 9), At(10000, 3, 1, 0, 0, 0),
       "x509: not-after date 10000-03-01 is outside the years 0 to 9999 that a certificate can hold"},
      {"not-before before year 0", At(-1, 12, 31, 0, 0, 0), At(2030, 1, 1, 0, 0, 0),
       "x509: not-before date -1-12-31 is outside the years 0 to 9999 that a certificate can hold"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CertificateTemplate tmpl = CaTemplate("t");
    tmpl.not_before = row.not_before;
    tmpl.not_after = row.not_after;
    base::Result<Bytes> der =
        pki::x509::SignCertificate(tmpl, nullptr, pki::rsa::PublicKeyOf(*ca_key_), *ca_key_);
    // Fatal, because the next line reads an error that exists only when signing failed.
    ASSERT_FALSE(der.ok());
    EXPECT_EQ(der.error().message, row.want);
  }
}

TEST_F(SignTest, CommonNameChoosesItsStringType) {
  struct NameCase {
    const char* name;
    std::string common_name;
    uint8_t tag;
  };
  // Tag 13 is PrintableString and 0c is UTF8String; one character outside the PrintableString set
  // moves the whole name to UTF8String. The literal with the non-ASCII letter is split because a
  // hex escape takes as many hex digits as follow, and the c of "cher" would be read as one.
  const NameCase cases[] = {
      {"letters", "name", 0x13},
      {"every PrintableString character", "Az09 '()+,-./:=?", 0x13},
      {"spaces kept, no trimming", " web ", 0x13},
      // Outside the PrintableString set: UTF8String.
      {"wildcard", "*.example", 0x0c},
      {"ampersand", "a&b", 0x0c},
      {"underscore", "a_b", 0x0c},
      {"non-ASCII letter",
       "b\xc3\xbc"
       "cher",
       0x0c},
      {"control character", "a\tb", 0x0c},
  };
  for (const NameCase& row : cases) {
    SCOPED_TRACE(row.name);
    base::Result<Bytes> der = pki::x509::SignCertificate(CaTemplate(row.common_name), nullptr,
                                                         pki::rsa::PublicKeyOf(*ca_key_), *ca_key_);
    ASSERT_TRUE(der.ok()) << der.error().message;
    const Parsed c = Parse(*der);
    EXPECT_TRUE(BytesEqual(c.Whole(c.tbs()[5]), NameDer(row.tag, row.common_name)));
    EXPECT_TRUE(BytesEqual(c.Whole(c.tbs()[3]), c.Whole(c.tbs()[5])));
  }

  // An empty common name gives the empty SEQUENCE, as subject and issuer.
  base::Result<Bytes> der =
      pki::x509::SignCertificate(CaTemplate(""), nullptr, pki::rsa::PublicKeyOf(*ca_key_), *ca_key_);
  ASSERT_TRUE(der.ok()) << der.error().message;
  const Parsed c = Parse(*der);
  EXPECT_TRUE(BytesEqual(c.Whole(c.tbs()[5]), FromHex("3000")));
  EXPECT_TRUE(BytesEqual(c.Whole(c.tbs()[3]), FromHex("3000")));
}

TEST_F(SignTest, ServerProfileIsSignedByTheCa) {
  const Ca ca = MakeCa();
  CertificateTemplate tmpl = LeafTemplate("web", ExtKeyUsage::kServerAuth);
  // The addresses and the DNS names are set in the opposite order to the expected output, and
  // b.example comes before a.example, so the comparison would catch both a change of group order
  // and sorting.
  tmpl.ip_addresses = {Ipv4(127, 0, 0, 1), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};  // ::1
  tmpl.dns_names = {"b.example", "a.example"};
  const Parsed c = SignLeaf(tmpl, ca.parent);

  EXPECT_TRUE(BytesEqual(c.Whole(c.tbs()[3]), ca.parent.raw_subject));
  EXPECT_TRUE(BytesEqual(c.Whole(c.tbs()[5]), NameDer(0x13, "web")));
  EXPECT_TRUE(BytesEqual(c.Whole(c.tbs()[6]), OpenSslSpki(pki::rsa::PublicKeyOf(*leaf_key_))));
  // The full list also proves what is absent: this leaf gets no basicConstraints, keyUsage or
  // subjectKeyIdentifier.
  ASSERT_EQ(c.ExtensionOids(), (std::vector<Bytes>{FromHex(kExtKeyUsageOid), FromHex(kAuthorityKeyIdOid),
                                                   FromHex(kSubjectAltNameOid)}));
  const std::vector<Extension> extensions = c.Extensions();
  for (const Extension& e : extensions) EXPECT_FALSE(e.critical.has_value());
  EXPECT_TRUE(BytesEqual(extensions[0].value, FromHex("300a06082b06010505070301")));
  // The value is a SEQUENCE of 22 octets (16) holding tag 80 with 20 octets (14). This fixed
  // prefix holds only for a 20-octet identifier.
  EXPECT_TRUE(BytesEqual(extensions[1].value, Concat({FromHex("30168014"), ca.parent.subject_key_id})));
  // DNS names first, in template order; 127.0.0.1 as 4 octets, ::1 as 16.
  EXPECT_TRUE(BytesEqual(
      extensions[2].value,
      Tlv(0x30,
          Concat({Tlv(0x82, pki_test::ToBytes("b.example")), Tlv(0x82, pki_test::ToBytes("a.example")),
                  Tlv(0x87, FromHex("7f000001")), Tlv(0x87, FromHex("00000000000000000000000000000001"))}))));

  const pki_test::CommandResult verified = OpenSslVerify(ca.der, c.der);
  EXPECT_EQ(verified.status, 0) << verified.output;
  ExpectStrictDer(c.der);
}

TEST_F(SignTest, SubjectAltNamesAreWrittenUnchecked) {
  // Only octets of 0x80 and above are refused: empty names, spaces, upper
  // case, wildcards, control characters and duplicates go in unchanged, and
  // an empty subject makes the extension critical.
  const Ca ca = MakeCa();
  CertificateTemplate tmpl = LeafTemplate("", ExtKeyUsage::kServerAuth);
  tmpl.dns_names = {"", "A b", "*.x", "a\tb", "*.x"};
  // The prefix ends in ff fe, one bit away from the mapped ff ff, so all 16 octets must be
  // written. A looser test for IPv4 would shorten this to 01 02 03 04.
  tmpl.ip_addresses = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 1, 2, 3, 4}};  // not mapped
  const Parsed c = SignLeaf(tmpl, ca.parent);

  EXPECT_TRUE(BytesEqual(c.Whole(c.tbs()[5]), FromHex("3000")));
  const std::optional<Extension> san = c.Find(kSubjectAltNameOid);
  ASSERT_TRUE(san.has_value());
  ASSERT_TRUE(san->critical.has_value());
  // DER allows only ff for TRUE.
  EXPECT_TRUE(BytesEqual(*san->critical, FromHex("ff")));
  Bytes names;
  for (const std::string& name : tmpl.dns_names) {
    names = Concat({names, Tlv(0x82, pki_test::ToBytes(name))});
  }
  // The address follows the DNS names. The total is 40 octets, 22 for the five names and 18 for
  // the address, which is within the limit of Tlv.
  names = Concat({names, Tlv(0x87, FromHex("00000000000000000000fffe01020304"))});
  EXPECT_TRUE(BytesEqual(san->value, Tlv(0x30, names)));
  EXPECT_TRUE(c.Find(kAuthorityKeyIdOid).has_value()) << "30 00 differs from the CA's subject";
}

TEST_F(SignTest, ClientProfileKeepsTheUsageOrder) {
  const Ca ca = MakeCa();
  CertificateTemplate tmpl = LeafTemplate("name-client", ExtKeyUsage::kClientAuth);
  tmpl.ext_key_usages.push_back(ExtKeyUsage::kServerAuth);
  const Parsed c = SignLeaf(tmpl, ca.parent);
  ASSERT_EQ(c.ExtensionOids(), (std::vector<Bytes>{FromHex(kExtKeyUsageOid), FromHex(kAuthorityKeyIdOid)}));
  EXPECT_TRUE(
      BytesEqual(c.Find(kExtKeyUsageOid)->value, FromHex("3014 06082b06010505070302 06082b06010505070301")));
  const pki_test::CommandResult verified = OpenSslVerify(ca.der, c.der);
  EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST_F(SignTest, AuthorityKeyIdFollowsNamesAndTheParentsIdentifier) {
  const Ca ca = MakeCa();
  // An absent optional in the two middle fields means "use the CA's value", while an engaged but
  // empty one really sets an empty identifier. That difference makes the row for a CA without an
  // identifier possible.
  struct AkiCase {
    const char* name;
    std::string common_name;
    std::optional<Bytes> raw_subject;  // replaces the CA's subject octets
    std::optional<Bytes> key_id;       // replaces the CA's identifier
    std::optional<Bytes> expected;     // keyIdentifier, or absent
  };
  const AkiCase cases[] = {
      {"names differ", "web", std::nullopt, std::nullopt, ca.parent.subject_key_id},
      // Equal subject octets: the certificate names itself as its issuer.
      {"same subject octets as the CA", "name", std::nullopt, std::nullopt, std::nullopt},
      {"CA without an identifier", "web", std::nullopt, Bytes{}, std::nullopt},
      // The identifier is copied whatever its length.
      {"short identifier copied", "web", std::nullopt, FromHex("010203"), FromHex("010203")},
      // The same text as UTF8String is other octets, so the names differ.
      {"same text, other string type", "name", NameDer(0x0c, "name"), std::nullopt, ca.parent.subject_key_id},
  };
  for (const AkiCase& row : cases) {
    SCOPED_TRACE(row.name);
    // Only subject, identifier and key are filled in; raw stays empty, so these rows also show
    // that signing does not need the parent's full certificate.
    Certificate parent;
    parent.raw_subject = row.raw_subject.value_or(ca.parent.raw_subject);
    parent.subject_key_id = row.key_id.value_or(ca.parent.subject_key_id);
    parent.rsa_public_key = pki::rsa::PublicKeyOf(*ca_key_);
    const Parsed c = SignLeaf(LeafTemplate(row.common_name, ExtKeyUsage::kClientAuth), parent);
    const std::optional<Extension> aki = c.Find(kAuthorityKeyIdOid);
    // Fatal, so that when aki is present below, row.expected is known to hold a value too.
    ASSERT_EQ(aki.has_value(), row.expected.has_value());
    if (aki) {
      // Tag 80 is the keyIdentifier field. Both lengths are computed, so the 3-octet identifier
      // gives 30 05 80 03 01 02 03.
      EXPECT_TRUE(BytesEqual(aki->value, Tlv(0x30, Tlv(0x80, *row.expected))));
    }
  }
}

TEST_F(SignTest, SerialIsTwentyRandomOctetsWithTheTopBitCleared) {
  struct SerialCase {
    const char* name;
    Bytes random;
    Bytes content;  // of the serialNumber INTEGER
  };
  const Bytes ones(20, 0xff);
  Bytes cleared = ones;
  cleared[0] = 0x7f;
  Bytes leading_zeros(20, 0x11);
  // Two zero octets in front of 11 are both redundant in an INTEGER, so 18 of the 20 octets
  // remain.
  leading_zeros[0] = leading_zeros[1] = 0x00;
  Bytes zero_then_top_bit(20, 0x22);
  // Starts 00 80: without the 00 the INTEGER would begin with a set top bit and read as negative.
  // The zero octet must stay, so content equals the random input.
  zero_then_top_bit[0] = 0x00;
  zero_then_top_bit[1] = 0x80;
  const SerialCase cases[] = {
      {"top bit cleared", ones, cleared},
      {"leading zero octets dropped", leading_zeros, Bytes(leading_zeros.begin() + 2, leading_zeros.end())},
      // Minimal DER keeps one 00 before a set top bit.
      {"sign octet after dropped zeros", zero_then_top_bit, zero_then_top_bit},
      {"all zero is zero", Bytes(20, 0x00), FromHex("00")},
  };
  for (const SerialCase& row : cases) {
    SCOPED_TRACE(row.name);
    int calls = 0;
    // Stands in for the system's random source and counts its calls. Exactly one call of 20 octets
    // is expected, so an all-zero draw must be accepted as it is and not drawn again.
    auto source = [&](std::span<uint8_t> out) -> base::Status {
      ++calls;
      EXPECT_EQ(out.size(), 20u);
      std::copy(row.random.begin(), row.random.end(), out.begin());
      return {};
    };
    base::Result<Bytes> der = pki::x509::SignCertificate(CaTemplate("name"), nullptr,
                                                         pki::rsa::PublicKeyOf(*ca_key_), *ca_key_, source);
    ASSERT_TRUE(der.ok()) << der.error().message;
    EXPECT_EQ(calls, 1);
    const Parsed c = Parse(*der);
    EXPECT_TRUE(BytesEqual(c.Content(c.tbs()[1]), row.content));
  }

  // From the system's source, two certificates of one template differ.
  base::Result<Bytes> first =
      pki::x509::SignCertificate(CaTemplate("name"), nullptr, pki::rsa::PublicKeyOf(*ca_key_), *ca_key_);
  base::Result<Bytes> second =
      pki::x509::SignCertificate(CaTemplate("name"), nullptr, pki::rsa::PublicKeyOf(*ca_key_), *ca_key_);
  ASSERT_TRUE(first.ok() && second.ok());
  // Two random serials of 159 free bits practically never coincide, so equality would mean a fixed
  // or reused value. The temporaries from Parse live to the end of the full expression, which
  // keeps the nodes valid while they are read.
  EXPECT_NE(Parse(*first).Content(Parse(*first).tbs()[1]), Parse(*second).Content(Parse(*second).tbs()[1]));
}

TEST_F(SignTest, ReportsTheFirstFailureInOrder) {
  const Ca ca = MakeCa();
  Certificate keyless;  // as a CA with a key that is not RSA
  keyless.raw_subject = ca.parent.raw_subject;
  keyless.subject_key_id = ca.parent.subject_key_id;
  // Subject and identifier match the CA, but the key is the 512-bit one. Signed with small_key_,
  // it passes the key match and gets as far as the size check.
  Certificate small_ca;
  small_ca.raw_subject = ca.parent.raw_subject;
  small_ca.subject_key_id = ca.parent.subject_key_id;
  small_ca.rsa_public_key = pki::rsa::PublicKeyOf(*small_key_);
  // Cloned because the next line changes the exponent, and ca_key_ is shared with the other tests.
  PrivateKey broken = pki::rsa::CloneKey(*ca_key_);
  BN_set_word(broken.e.get(), 65539);  // signs with the CRT values, verifies with another e

  auto failing_source = [](std::span<uint8_t>) -> base::Status {
    return base::MakeError("entropy exhausted");
  };
  const char kMismatch[] = "x509: provided PrivateKey doesn't match parent's PublicKey";
  const char kNotUtf8[] = "asn1: string not valid UTF-8";

  struct ErrorCase {
    const char* name;
    std::string common_name;
    std::vector<std::string> dns_names;
    const Certificate* parent;
    const PrivateKey* signer;
    pki::x509::RandomSource random;
    std::string error;
  };
  // The rows fix this order of checks: random source, common name, parent key match, DNS names,
  // key size, and last the check of the finished signature. Rows named "before" contain two faults
  // at once, and the expected message shows which is reported. Moving a check in the signer
  // changes these results.
  const ErrorCase cases[] = {
      {"random source fails", "web", {}, &ca.parent, ca_key_, failing_source, "entropy exhausted"},
      {"random source before names",
       "bad\xff",
       {},
       &ca.parent,
       leaf_key_,
       failing_source,
       "entropy exhausted"},
      {"common name not UTF-8, self-signed",
       "bad\xff",
       {},
       nullptr,
       ca_key_,
       pki::x509::SystemRandom,
       kNotUtf8},
      {"common name not UTF-8 before the key check",
       "bad\xff",
       {},
       &ca.parent,
       leaf_key_,
       pki::x509::SystemRandom,
       kNotUtf8},
      {"signer is not the CA's key", "web", {}, &ca.parent, leaf_key_, pki::x509::SystemRandom, kMismatch},
      {"CA without an RSA key", "web", {}, &keyless, ca_key_, pki::x509::SystemRandom, kMismatch},
      {"key check before the DNS names",
       "web",
       {"b\xc3\xbc"
        "cher"},
       &ca.parent,
       leaf_key_,
       pki::x509::SystemRandom,
       kMismatch},
      // %q: printable non-ASCII kept, quotes escaped, bad UTF-8 as \xNN.
      {"non-ASCII DNS name",
       "web",
       {"ok.example", "b\xc3\xbc\"cher"},
       &ca.parent,
       ca_key_,
       pki::x509::SystemRandom,
       "x509: \"b\xc3\xbc\\\"cher\" cannot be encoded as an IA5String"},
      {"invalid UTF-8 DNS name",
       "web",
       {"a\xff"
        "b"},
       &ca.parent,
       ca_key_,
       pki::x509::SystemRandom,
       "x509: \"a\\xffb\" cannot be encoded as an IA5String"},
      {"DNS names before the key size",
       "web",
       {"\xc3\xa9"},
       &small_ca,
       small_key_,
       pki::x509::SystemRandom,
       "x509: \"\xc3\xa9\" cannot be encoded as an IA5String"},
      {"512-bit CA key",
       "web",
       {},
       &small_ca,
       small_key_,
       pki::x509::SystemRandom,
       "rsa: 512-bit keys are insecure (minimum 1024 bits)"},
      {"512-bit self-signed",
       "web",
       {},
       nullptr,
       small_key_,
       pki::x509::SystemRandom,
       "rsa: 512-bit keys are insecure (minimum 1024 bits)"},
      {"signature does not verify",
       "web",
       {},
       nullptr,
       &broken,
       pki::x509::SystemRandom,
       "x509: signature returned by signer is invalid: rsa: verification error"},
  };
  for (const ErrorCase& row : cases) {
    SCOPED_TRACE(row.name);
    CertificateTemplate tmpl = LeafTemplate(row.common_name, ExtKeyUsage::kServerAuth);
    tmpl.dns_names = row.dns_names;
    // The subject key is the leaf key in each row, even where parent is null and another key
    // signs. Those rows still reach their later errors, so the mismatch message belongs to the
    // case with a parent.
    base::Result<Bytes> der = pki::x509::SignCertificate(tmpl, row.parent, pki::rsa::PublicKeyOf(*leaf_key_),
                                                         *row.signer, row.random);
    ASSERT_FALSE(der.ok());
    EXPECT_EQ(der.error().message, row.error);
  }
}

}  // namespace
