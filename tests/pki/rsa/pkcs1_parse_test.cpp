/*
 * Feeds DER octets to ParsePkcs1PrivateKey and compares the result with an exact error text, or
 * expects a parsed key. Small helpers build the DER from the inside out: a number becomes INTEGER
 * contents, then a tagged element, then a key SEQUENCE, so a single field can be spoiled while the
 * rest stays well formed. Other inputs are read from PEM files, and one key is computed at run
 * time. Inputs with more than one fault pin down the order of the parser's checks, so reordering
 * those checks can change the expected texts.
 */
#include "pki/rsa/pkcs1_parse.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pki/pem/decode.h"
#include "pki/rsa/ossl.h"

namespace pki::rsa {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kTestData = PEMWRIGHT_TESTDATA;

// EXPECT is used since gtest's ASSERT macros need a function returning void. A file without a
// block is therefore reported with its path, and the caller goes on with empty octets.
Bytes BlockOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<pem::Block> block = pem::FindBlock(text);
  EXPECT_TRUE(block.has_value()) << path;
  return block ? block->bytes : Bytes{};
}

// The content is copied as given, so callers can nest elements or wrap octets that are invalid for
// their tag.
Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out;
  out.reserve(content.size() + 4);
  out.push_back(tag);
  // DER wants the shortest length form. Below 128 the length is a single octet; from there on, a
  // first octet with the top bit set gives the number of length octets that follow.
  if (content.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    Bytes length;
    // Peels off the lowest octet first and inserts at the front, which leaves the length
    // big-endian without leading zeros: 256 gives 0x00, then 0x01 before it, so the header ends in
    // 0x82 0x01 0x00.
    for (size_t rest = content.size(); rest != 0; rest >>= 8) {
      length.insert(length.begin(), static_cast<uint8_t>(rest));
    }
    out.push_back(static_cast<uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Minimal two's complement content octets.
Bytes Int(int64_t value) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
  // A leading octet goes only if the next one carries the same sign. 3233 shrinks to 0x0c 0xa1 and
  // -17 to 0xef, while 128 keeps its zero as 0x00 0x80. One octet stays in any case, so 0 is
  // encoded as 0x00.
  while (out.size() > 1 &&
         ((out[0] == 0x00 && (out[1] & 0x80) == 0) || (out[0] == 0xff && (out[1] & 0x80) != 0))) {
    out.erase(out.begin());
  }
  return out;
}

Bytes IntOf(const BIGNUM* bn) {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  // BN_bn2bin writes the bare magnitude: nothing for zero, and possibly a set top bit, which an
  // INTEGER would read as a negative sign. A zero octet in front settles both cases.
  if (out.empty() || (out[0] & 0x80) != 0) out.insert(out.begin(), 0x00);
  return out;
}

// An RSAPrivateKey SEQUENCE of INTEGERs with the given contents, then `more`
// inside the SEQUENCE.
Bytes KeyDer(const std::vector<Bytes>& integers, const Bytes& more = {}) {
  // The contents are not checked, so a test can pass an empty or a padded INTEGER and have just
  // that element refused.
  Bytes body;
  for (const Bytes& content : integers) {
    const Bytes element = Tlv(0x02, content);
    body.insert(body.end(), element.begin(), element.end());
  }
  body.insert(body.end(), more.begin(), more.end());
  return Tlv(0x30, body);
}

// A toy key that passes every check: p = 61, q = 53, e = 17, d = 413.
struct Toy {
  // The values depend on each other: lcm(60, 52) = 780 and 17 * 413 = 7021 = 9 * 780 + 1; 413 mod
  // 60 = 53 and 413 mod 52 = 49; 53 * 38 = 2014 = 33 * 61 + 1. Editing one field leaves the others
  // as they are.
  int64_t version = 0, n = 3233, e = 17, d = 413, p = 61, q = 53, dp = 53, dq = 49, qinv = 38;
  Bytes Der() const {
    return KeyDer({Int(version), Int(n), Int(e), Int(d), Int(p), Int(q), Int(dp), Int(dq), Int(qinv)});
  }
};

// p and q are neighbouring 256-bit primes; e = 65537 and d, dP, dQ, qInv
// fit them, so only the distance between the primes is wrong.
Bytes KeyWithClosePrimes() {
  BnCtxPtr ctx(BN_CTX_new());
  for (;;) {
    BignumPtr p(BN_new()), q(BN_new()), n(BN_new()), e(BN_new()), p1(BN_new()), q1(BN_new()), gcd(BN_new()),
        lambda(BN_new()), d(BN_new()), dp(BN_new()), dq(BN_new()), qinv(BN_new());
    BN_generate_prime_ex(p.get(), 256, 0, nullptr, nullptr, nullptr);
    BN_copy(q.get(), p.get());
    // Steps before testing, so q is never p itself; adding 2 to an odd number keeps it odd.
    do {
      BN_add_word(q.get(), 2);
    } while (BN_check_prime(q.get(), ctx.get(), nullptr) != 1);
    BN_mul(n.get(), p.get(), q.get(), ctx.get());
    BN_set_word(e.get(), 65537);
    BN_sub(p1.get(), p.get(), BN_value_one());
    BN_sub(q1.get(), q.get(), BN_value_one());
    BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get());
    BN_mul(lambda.get(), p1.get(), q1.get(), ctx.get());
    // The product divided by the gcd is the least common multiple of p - 1 and q - 1, the modulus
    // for which d inverts e. With the toy primes this is 60 * 52 / 4 = 780.
    BN_div(lambda.get(), nullptr, lambda.get(), gcd.get(), ctx.get());
    // e has no inverse when it shares a factor with lambda; the loop then starts over with a new
    // prime.
    if (BN_mod_inverse(d.get(), e.get(), lambda.get(), ctx.get()) == nullptr) continue;
    BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
    BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
    BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get());
    return KeyDer({Int(0), IntOf(n.get()), IntOf(e.get()), IntOf(d.get()), IntOf(p.get()), IntOf(q.get()),
                   IntOf(dp.get()), IntOf(dq.get()), IntOf(qinv.get())});
  }
}

TEST(Pkcs1ParseTest, EachFailedCheckHasItsText) {
  struct Row {
    const char* name;
    Bytes der;
    const char* want;  // empty: parses
  };
  // Each call edits a fresh toy key, so no change carries over to another row.
  auto toy = [](auto edit) {
    Toy key;
    edit(key);
    return key.Der();
  };
  Bytes trailing = Toy().Der();
  trailing.push_back(0x00);
  // Two faults at once: the expected text names the trailing octet, which shows that it is noticed
  // before the version.
  Bytes version_5_trailing = toy([](Toy& k) { k.version = 5; });
  version_5_trailing.push_back(0x00);
  // The toy SEQUENCE announces 29 content octets; without the last one only 28 follow the header.
  Bytes cut = Toy().Der();
  cut.pop_back();
  const Toy t;
  // Version 1 with a list of one further prime, whose three INTEGERs are 0, 1 and 1; the leading
  // zero is the prime.
  const Bytes other_prime_zero =
      KeyDer({Int(1), Int(t.n), Int(t.e), Int(t.d), Int(t.p), Int(t.q), Int(t.dp), Int(t.dq), Int(t.qinv)},
             Tlv(0x30, Tlv(0x30, Bytes{0x02, 0x01, 0x00, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01})));

  // 2^(8k) + 1: an odd modulus of 8k + 1 bits, refused by its size alone.
  auto modulus_of_bits = [](size_t octets) {
    // For 2048 octets this makes 2049, from 0x01 through zeros to 0x01, which is 16385 bits. The
    // first octet has a clear top bit, so no sign octet is needed.
    Bytes n(octets + 1, 0x00);
    n.front() = 0x01;
    n.back() = 0x01;
    return n;
  };
  auto toy_with_modulus = [&](const Bytes& n) {
    // The toy primes do not multiply to this modulus, so the expected size error also shows that
    // the size is judged before the product.
    return KeyDer({Int(0), n, Int(t.e), Int(t.d), Int(t.p), Int(t.q)});
  };
  const Bytes empty_further_primes =
      KeyDer({Int(1), Int(t.n), Int(t.e), Int(t.d), Int(t.p), Int(t.q), Int(t.dp), Int(t.dq), Int(t.qinv)},
             Tlv(0x30, {}));

  // Rows follow the order of the parser's steps, and an edited key may break later checks too:
  // with q = 61 the old dQ and qInv no longer fit, yet equal primes are reported. A dP of 113 is
  // congruent to 53 modulo 60 and still refused, since the reduced value is required. In the small
  // exponent row, 223 * 7 = 1561 = 2 * 780 + 1, so only the length of d is at fault.
  const Row rows[] = {
      {"toy key", Toy().Der(), ""},
      {"crt values left out", KeyDer({Int(0), Int(3233), Int(17), Int(413), Int(61), Int(53)}), ""},
      {"version 1 without further primes", toy([](Toy& k) { k.version = 1; }), ""},
      // Step 1: the ASN.1 decoding.
      {"empty", {}, "asn1: syntax error: sequence truncated"},
      {"outer sequence cut short", cut, "asn1: syntax error: sequence truncated"},
      {"field missing", KeyDer({Int(0), Int(3233)}), "asn1: syntax error: sequence truncated"},
      {"trailing data", trailing, "asn1: syntax error: trailing data"},
      {"trailing data before the version check", version_5_trailing, "asn1: syntax error: trailing data"},
      {"indefinite length",
       {0x30, 0x80, 0x02, 0x01, 0x00, 0x00, 0x00},
       "asn1: syntax error: indefinite length found (not DER)"},
      {"not a sequence", Tlv(0x31, {}), "asn1: structure error: RSAPrivateKey is not a SEQUENCE"},
      {"version not an integer", KeyDer({}, Tlv(0x04, {0x00})),
       "asn1: structure error: version is not an INTEGER"},
      {"integer not minimal", KeyDer({Int(0), {0x00, 0x0c, 0xa1}}),
       "asn1: structure error: integer not minimally encoded"},
      {"empty integer", KeyDer({Int(0), {}}), "asn1: structure error: empty integer"},
      {"public exponent beyond 64 bits", KeyDer({Int(0), Int(3233), {0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}}),
       "asn1: structure error: integer too large"},
      {"element after the last field",
       KeyDer({Int(0), Int(3233), Int(17), Int(413), Int(61), Int(53)}, Tlv(0x05, {})),
       "asn1: structure error: otherPrimeInfos is not a SEQUENCE"},
      {"version 1 with an empty list of further primes", empty_further_primes,
       "asn1: structure error: otherPrimeInfos is empty (it holds at least one OtherPrimeInfo)"},
      // Step 2: other key formats.
      {"EC private key", BlockOf(kTestData + "/pkcs1/ec.key"),
       "x509: failed to parse private key (use the SEC 1 EC private key decoding instead for this key "
       "format)"},
      {"PKCS #8 private key", BlockOf(kTestData + "/pkcs1/pkcs8.key"),
       "x509: failed to parse private key (use the PKCS #8 private key decoding instead for this key "
       "format)"},
      {"certificate read as a key", BlockOf(kTestData + "/x509/ca.pem"),
       "asn1: structure error: version is not an INTEGER"},
      // Step 3: version.
      {"version 2", toy([](Toy& k) { k.version = 2; }), "x509: unsupported private key version"},
      // Step 4: signs of the numbers.
      {"modulus zero", toy([](Toy& k) { k.n = 0; }), "x509: private key contains zero or negative value"},
      {"private exponent negative", toy([](Toy& k) { k.d = -413; }),
       "x509: private key contains zero or negative value"},
      {"prime zero", toy([](Toy& k) { k.q = 0; }), "x509: private key contains zero or negative value"},
      {"coefficient negative", toy([](Toy& k) { k.qinv = -1; }),
       "x509: private key contains zero or negative value"},
      {"further prime zero", other_prime_zero, "x509: private key contains zero or negative prime"},
      // Step 5: validation, with our own texts. The size comes first, from
      // the octets alone.
      {"modulus of 16385 bits", toy_with_modulus(modulus_of_bits(2048)),
       "rsa: 16385-bit keys are not supported (maximum 16384 bits)"},
      {"modulus of a mebibyte", toy_with_modulus(modulus_of_bits(1 << 17)),
       "rsa: 1048577-bit keys are not supported (maximum 16384 bits)"},
      {"three primes", BlockOf(kTestData + "/pkcs1/multiprime.key"),
       "rsa: keys with more than two primes are not supported"},
      {"even modulus", toy([](Toy& k) { k.n = 3234; }), "rsa: modulus is even"},
      {"public exponent 1", toy([](Toy& k) { k.e = 1; }), "rsa: public exponent too small"},
      {"public exponent negative", toy([](Toy& k) { k.e = -17; }), "rsa: public exponent too small"},
      {"public exponent even", toy([](Toy& k) { k.e = 18; }), "rsa: public exponent is even"},
      {"public exponent 2^31 + 1", toy([](Toy& k) { k.e = (int64_t{1} << 31) + 1; }),
       "rsa: public exponent too large"},
      {"prime not below modulus", toy([](Toy& k) { k.p = 3233; }),
       "rsa: prime is not smaller than the modulus"},
      {"product is not the modulus", toy([](Toy& k) { k.q = 59; }),
       "rsa: modulus is not the product of the primes"},
      {"equal primes", toy([](Toy& k) { k.n = 3721, k.q = 61; }), "rsa: primes are equal"},
      {"wrong dP", toy([](Toy& k) { k.dp = 52; }), "rsa: invalid CRT exponent"},
      {"dP not reduced", toy([](Toy& k) { k.dp = 53 + 60; }), "rsa: invalid CRT exponent"},
      {"wrong dQ", toy([](Toy& k) { k.dq = 48; }), "rsa: invalid CRT exponent"},
      {"wrong qInv", toy([](Toy& k) { k.qinv = 39; }), "rsa: invalid CRT coefficient"},
      // q has no inverse modulo p = 9 when q = 3, so qInv cannot be computed.
      {"qInv left out and not computable", KeyDer({Int(0), Int(27), Int(5), Int(5), Int(9), Int(3)}),
       "rsa: invalid CRT coefficient"},
      {"primes too close", KeyWithClosePrimes(), "rsa: primes are too close"},
      // d = 7 and e = 223 fit p and q but d is 3 bits long, n 12 bits.
      {"private exponent too small", toy([](Toy& k) { k.e = 223, k.d = 7, k.dp = 7, k.dq = 7; }),
       "rsa: private exponent too small"},
      // Step 6: no size is enforced at loading.
      {"512-bit key", BlockOf(kTestData + "/pkcs1/rsa512.key"), ""},
  };
  for (const Row& row : rows) {
    // Adds the row's name to failure messages, which otherwise point at the same lines for all
    // rows.
    SCOPED_TRACE(row.name);
    base::Result<PrivateKey> key = ParsePkcs1PrivateKey(row.der);
    if (*row.want == '\0') {
      EXPECT_TRUE(key.ok()) << key.error().message;
    } else {
      // Ends the whole test if a bad key parses, since there is no error to read then; a wrong
      // text below lets the remaining rows run.
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().message, row.want);
    }
  }
}

TEST(Pkcs1ParseTest, CompletesTheCrtValuesWhenLeftOut) {
  base::Result<PrivateKey> full = ParsePkcs1PrivateKey(BlockOf(kTestData + "/x509/ca.key"));
  ASSERT_TRUE(full.ok()) << full.error().message;
  // Writes the parsed key again with its first six numbers only, so the second parse has to
  // compute dP, dQ and qInv itself, and the first parse supplies the values to compare with.
  const Bytes shortened = KeyDer({Int(0), IntOf(full->n.get()), IntOf(full->e.get()), IntOf(full->d.get()),
                                  IntOf(full->p.get()), IntOf(full->q.get())});
  base::Result<PrivateKey> completed = ParsePkcs1PrivateKey(shortened);
  ASSERT_TRUE(completed.ok()) << completed.error().message;
  EXPECT_EQ(BN_cmp(completed->dp.get(), full->dp.get()), 0);
  EXPECT_EQ(BN_cmp(completed->dq.get(), full->dq.get()), 0);
  EXPECT_EQ(BN_cmp(completed->qinv.get(), full->qinv.get()), 0);
  // The completed key is usable by the signer.
  EXPECT_TRUE(ToEvpPkey(*completed).ok());
}

TEST(Pkcs1ParseTest, LegacyEncryptedKeyIsNotDecrypted) {
  // The finder skips the Proc-Type and DEK-Info headers; the encrypted
  // octets then do not decode.
  base::Result<PrivateKey> key = ParsePkcs1PrivateKey(BlockOf(kTestData + "/pkcs1/encrypted.key"));
  ASSERT_FALSE(key.ok());
  // A search limited to position 0 is a prefix test. Only the prefix is compared, as the rest of
  // the text depends on what the encrypted octets happen to look like.
  EXPECT_EQ(key.error().message.rfind("asn1: ", 0), 0u) << key.error().message;
}

}  // namespace
}  // namespace pki::rsa
