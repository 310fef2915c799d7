// The AVX-512 IFMA exponentiation against OpenSSL's BN_mod_exp, and its
// base-2 screening against OpenSSL's primality test. Skipped on processors
// without IFMA; the OpenSSL path is covered by keygen_test everywhere.

#include "pki/rsa/ifma_modexp.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <functional>
#include <string>
#include <vector>

#include "pki/rsa/bignum_test_util.h"
#include "pki/rsa/ossl.h"

namespace pki::rsa {
namespace {

using Words = std::vector<uint64_t>;

Words ToWords(const BIGNUM* x) {
  Words words(kIfmaWords);
  EXPECT_GT(BN_bn2lebinpad(x, reinterpret_cast<unsigned char*>(words.data()), 8 * kIfmaWords), 0);
  return words;
}

IfmaNumber View(const Words& words) { return IfmaNumber(words.data(), kIfmaWords); }

BignumPtr Word(unsigned long value) {
  BignumPtr bn(BN_new());
  EXPECT_TRUE(BN_set_word(bn.get(), value));
  return bn;
}

// 2^bits - 1.
BignumPtr AllOnes(int bits) {
  BignumPtr bn(BN_new());
  EXPECT_TRUE(BN_set_bit(bn.get(), bits) && BN_sub_word(bn.get(), 1));
  return bn;
}

BignumPtr Minus(const BIGNUM* x, unsigned long value) {
  BignumPtr bn(BN_dup(x));
  EXPECT_TRUE(BN_sub_word(bn.get(), value));
  return bn;
}

class IfmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IfmaSupported()) GTEST_SKIP() << "no AVX-512 IFMA on this processor";
  }
};

TEST_F(IfmaTest, ModExpAgreesWithOpenSsl) {
  struct Row {
    std::string name;
    BignumPtr base, exp, m;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 6; ++i) {
    rows.push_back({"random 2048-bit modulus " + std::to_string(i), Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY),
                    Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY),
                    Random(2048, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD)});
  }
  // Smaller moduli leave the top limbs of every number zero.
  for (int bits : {2, 17, 64, 511, 1024, 1537, 2047}) {
    rows.push_back({std::to_string(bits) + "-bit modulus", Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY),
                    Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY),
                    Random(bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD)});
  }
  {
    BignumPtr m = Random(2048, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    rows.push_back({"base 1", Word(1), Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), BignumPtr(BN_dup(m.get()))});
    rows.push_back({"base 0", Word(0), Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), BignumPtr(BN_dup(m.get()))});
    rows.push_back({"base modulus minus one, odd exponent", Minus(m.get(), 1), Word(0x10001), BignumPtr(BN_dup(m.get()))});
    rows.push_back({"base modulus minus one, even exponent", Minus(m.get(), 1), Word(0x10000), BignumPtr(BN_dup(m.get()))});
    rows.push_back({"base the modulus itself", BignumPtr(BN_dup(m.get())), Word(3), BignumPtr(BN_dup(m.get()))});
    rows.push_back({"exponent 0", Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), Word(0), BignumPtr(BN_dup(m.get()))});
    rows.push_back({"exponent 1", Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), Word(1), BignumPtr(BN_dup(m.get()))});
    rows.push_back({"exponent all ones", Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), AllOnes(2048),
                    BignumPtr(BN_dup(m.get()))});
    rows.push_back({"exponent modulus minus one", Word(2), Minus(m.get(), 1), std::move(m)});
  }
  // Every limb of the modulus at its largest, the top one included: the
  // accumulator's limbs and the final subtraction at their limits.
  rows.push_back({"modulus 2^2048 - 1", AllOnes(2048), AllOnes(2048), AllOnes(2048)});
  rows.push_back({"modulus 2^2048 - 1, random base and exponent", Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY),
                  Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), AllOnes(2048)});
  {
    BignumPtr m = Random(2048, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    for (int bit = 2028; bit < 2048; ++bit) ASSERT_TRUE(BN_set_bit(m.get(), bit));
    rows.push_back({"top limb all ones", Minus(m.get(), 1), Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY),
                    std::move(m)});
  }
  rows.push_back({"modulus 2^2047 + 1", Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY),
                  Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), [] {
                    BignumPtr m(BN_new());
                    EXPECT_TRUE(BN_set_bit(m.get(), 2047) && BN_add_word(m.get(), 1));
                    return m;
                  }()});

  BnCtxPtr ctx(BN_CTX_new());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + ": m = " + Hex(row.m.get()));
    BignumPtr expected(BN_new()), actual(BN_new());
    ASSERT_TRUE(BN_mod_exp(expected.get(), row.base.get(), row.exp.get(), row.m.get(), ctx.get()));
    const Words base = ToWords(row.base.get()), exp = ToWords(row.exp.get()), m = ToWords(row.m.get());
    Words out(kIfmaWords, ~uint64_t{0});
    IfmaModExp(std::span<uint64_t, kIfmaWords>(out.data(), kIfmaWords), View(base), View(exp), View(m),
               BN_num_bits(row.m.get()));
    ASSERT_TRUE(BN_lebin2bn(reinterpret_cast<const unsigned char*>(out.data()), 8 * kIfmaWords, actual.get()));
    EXPECT_EQ(Hex(actual.get()), Hex(expected.get()));

    // The screening's exponentiation, which has the base 2 built in.
    BignumPtr two = Word(2);
    ASSERT_TRUE(BN_mod_exp(expected.get(), two.get(), row.exp.get(), row.m.get(), ctx.get()));
    IfmaPowerOfTwo(std::span<uint64_t, kIfmaWords>(out.data(), kIfmaWords), View(exp), View(m),
                   BN_num_bits(row.m.get()));
    ASSERT_TRUE(BN_lebin2bn(reinterpret_cast<const unsigned char*>(out.data()), 8 * kIfmaWords, actual.get()));
    EXPECT_EQ(Hex(actual.get()), Hex(expected.get())) << "base 2";
  }
}

// A prime p = 1 mod 2^64 of `bits` bits: the round squares up to 63 times.
BignumPtr PrimeOneModPowerOfTwo(int bits) {
  BignumPtr p(BN_new()), add(BN_new());
  EXPECT_TRUE(BN_set_bit(add.get(), 64) &&
              BN_generate_prime_ex(p.get(), bits, 0, add.get(), BN_value_one(), nullptr));
  return p;
}

BignumPtr Dec(const char* text) {
  BIGNUM* bn = nullptr;
  EXPECT_GT(BN_dec2bn(&bn, text), 0) << text;
  return BignumPtr(bn);
}

TEST_F(IfmaTest, ScreenAgreesWithOpenSslPrimality) {
  struct Row {
    std::string name;
    BignumPtr w;
    bool passes;  // a strong probable prime to base 2
  };
  std::vector<Row> rows;
  rows.push_back({"prime 65537", Dec("65537"), true});
  rows.push_back({"prime with w - 1 = 3 * 2^30", Dec("3221225473"), true});
  rows.push_back({"Carmichael number 561", Dec("561"), false});
  rows.push_back({"strong pseudoprime to base 2: 2047", Dec("2047"), true});
  rows.push_back({"strong pseudoprime to bases 2, 3, 5, 7: 3215031751", Dec("3215031751"), true});
  rows.push_back({"square of a prime", Dec("4295098369"), false});
  // w = 2^n - 1 has d = 2^(n-1) - 1 and 2 has order n modulo w, so w passes
  // whenever n divides 2^(n-1) - 1: for every prime n (2039 is one), and
  // for n = 2047 = 23 * 89. Neither of these two is prime.
  rows.push_back({"strong pseudoprime 2^2039 - 1", AllOnes(2039), true});
  rows.push_back({"strong pseudoprime 2^2047 - 1, top limb all ones", AllOnes(2047), true});
  rows.push_back({"Mersenne prime 2^1279 - 1", AllOnes(1279), true});
  rows.push_back({"2048-bit prime 1 mod 2^64", PrimeOneModPowerOfTwo(2048), true});
  for (int i = 0; i < 12; ++i) {
    BignumPtr w = Random(2048, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD);
    BnCtxPtr ctx(BN_CTX_new());
    const bool prime = BN_check_prime(w.get(), ctx.get(), nullptr) == 1;
    rows.push_back({"random odd 2048-bit number " + std::to_string(i), std::move(w), prime});
  }
  // Composites whose 2^d mod w reaches w - 1 only after squarings are what
  // the loop must get right: a product of primes p, q = 1 mod 2^64 passes
  // nothing, but sits on the same path.
  {
    BignumPtr p = PrimeOneModPowerOfTwo(1024), q = PrimeOneModPowerOfTwo(1024), n(BN_new());
    BnCtxPtr ctx(BN_CTX_new());
    ASSERT_TRUE(BN_mul(n.get(), p.get(), q.get(), ctx.get()));
    rows.push_back({"product of two primes 1 mod 2^64", std::move(n), false});
  }

  std::vector<Words> words;
  for (const Row& row : rows) words.push_back(ToWords(row.w.get()));
  // One number per pass, then every row paired with the next (and the last
  // with the first), in both positions of the pass.
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const IfmaNumber one[1] = {View(words[i])};
    bool passed[2] = {!rows[i].passes, !rows[i].passes};
    IfmaScreenBase2(one, 1, BN_num_bits(rows[i].w.get()), passed);
    EXPECT_EQ(passed[0], rows[i].passes) << "alone";

    const size_t j = (i + 1) % rows.size();
    if (BN_num_bits(rows[j].w.get()) != BN_num_bits(rows[i].w.get())) continue;
    SCOPED_TRACE("paired with " + rows[j].name);
    const IfmaNumber pair[2] = {View(words[i]), View(words[j])};
    IfmaScreenBase2(pair, 2, BN_num_bits(rows[i].w.get()), passed);
    EXPECT_EQ(passed[0], rows[i].passes) << "first of a pair";
    EXPECT_EQ(passed[1], rows[j].passes) << "second of a pair";
  }
}

}  // namespace
}  // namespace pki::rsa
