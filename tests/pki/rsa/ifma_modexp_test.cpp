// The AVX-512 IFMA exponentiation against OpenSSL's BN_mod_exp, and its
// base-2 screening against OpenSSL's primality test, in both builds: on the
// processor's instructions (skipped where it lacks IFMA) and on the scalar
// model of them (everywhere). Where the processor has IFMA, the model's
// intrinsics are also checked against the instructions themselves.

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "pki/rsa/bignum_test_util.h"
#include "pki/rsa/ifma_model.h"
#include "pki/rsa/ifma_modexp_internal.h"
#include "pki/rsa/ossl.h"

#if defined(__x86_64__)
#include <immintrin.h>
// g++ 12 takes the deliberately undefined values inside some AVX-512
// intrinsics for uninitialised variables once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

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

// One build of the exponentiation.
struct Build {
  const char* name;
  bool (*supported)();
  void (*mod_exp)(std::span<uint64_t, kIfmaWords>, IfmaNumber, IfmaNumber, IfmaNumber, int);
  void (*power_of_two)(std::span<uint64_t, kIfmaWords>, IfmaNumber, IfmaNumber, int);
  void (*screen)(const IfmaNumber*, int, int, bool*);
};

const Build kBuilds[] = {
    {"processor", IfmaSupported, IfmaModExp, IfmaPowerOfTwo, IfmaScreenBase2},
    {"model", model::IfmaSupported, model::IfmaModExp, model::IfmaPowerOfTwo, model::IfmaScreenBase2},
};

class IfmaTest : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    if (!GetParam().supported()) GTEST_SKIP() << "no AVX-512 IFMA on this processor";
  }
};

INSTANTIATE_TEST_SUITE_P(Builds, IfmaTest, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<Build>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(IfmaTest, ModExpAgreesWithOpenSsl) {
  struct Row {
    std::string name;
    BignumPtr base, exp, m;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 6; ++i) {
    rows.push_back({"random 2048-bit modulus " + std::to_string(i),
                    Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY),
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
    rows.push_back(
        {"base 1", Word(1), Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), BignumPtr(BN_dup(m.get()))});
    rows.push_back(
        {"base 0", Word(0), Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), BignumPtr(BN_dup(m.get()))});
    rows.push_back({"base modulus minus one, odd exponent", Minus(m.get(), 1), Word(0x10001),
                    BignumPtr(BN_dup(m.get()))});
    rows.push_back({"base modulus minus one, even exponent", Minus(m.get(), 1), Word(0x10000),
                    BignumPtr(BN_dup(m.get()))});
    rows.push_back(
        {"base the modulus itself", BignumPtr(BN_dup(m.get())), Word(3), BignumPtr(BN_dup(m.get()))});
    rows.push_back({"exponent 0", Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), Word(0),
                    BignumPtr(BN_dup(m.get()))});
    rows.push_back({"exponent 1", Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), Word(1),
                    BignumPtr(BN_dup(m.get()))});
    rows.push_back({"exponent all ones", Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), AllOnes(2048),
                    BignumPtr(BN_dup(m.get()))});
    rows.push_back({"exponent modulus minus one", Word(2), Minus(m.get(), 1), std::move(m)});
  }
  // Every limb of the modulus at its largest, the top one included: the
  // accumulator's limbs and the final subtraction at their limits.
  rows.push_back({"modulus 2^2048 - 1", AllOnes(2048), AllOnes(2048), AllOnes(2048)});
  rows.push_back({"modulus 2^2048 - 1, random base and exponent",
                  Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY),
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
    GetParam().mod_exp(std::span<uint64_t, kIfmaWords>(out.data(), kIfmaWords), View(base), View(exp),
                       View(m), BN_num_bits(row.m.get()));
    ASSERT_TRUE(
        BN_lebin2bn(reinterpret_cast<const unsigned char*>(out.data()), 8 * kIfmaWords, actual.get()));
    EXPECT_EQ(Hex(actual.get()), Hex(expected.get()));

    // The screening's exponentiation, which has the base 2 built in.
    BignumPtr two = Word(2);
    ASSERT_TRUE(BN_mod_exp(expected.get(), two.get(), row.exp.get(), row.m.get(), ctx.get()));
    GetParam().power_of_two(std::span<uint64_t, kIfmaWords>(out.data(), kIfmaWords), View(exp), View(m),
                            BN_num_bits(row.m.get()));
    ASSERT_TRUE(
        BN_lebin2bn(reinterpret_cast<const unsigned char*>(out.data()), 8 * kIfmaWords, actual.get()));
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

TEST_P(IfmaTest, ScreenAgreesWithOpenSslPrimality) {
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
    GetParam().screen(one, 1, BN_num_bits(rows[i].w.get()), passed);
    EXPECT_EQ(passed[0], rows[i].passes) << "alone";

    const size_t j = (i + 1) % rows.size();
    if (BN_num_bits(rows[j].w.get()) != BN_num_bits(rows[i].w.get())) continue;
    SCOPED_TRACE("paired with " + rows[j].name);
    const IfmaNumber pair[2] = {View(words[i]), View(words[j])};
    GetParam().screen(pair, 2, BN_num_bits(rows[i].w.get()), passed);
    EXPECT_EQ(passed[0], rows[i].passes) << "first of a pair";
    EXPECT_EQ(passed[1], rows[j].passes) << "second of a pair";
  }
}

// The model's fault is what the key generation tests inject: with it, the
// exponentiation goes wrong.
TEST(IfmaModelTest, CarryFaultMakesTheExponentiationWrong) {
  struct FaultOn {
    FaultOn() { ifma_model::fault = ifma_model::Fault::kHighHalfCarryLost; }
    ~FaultOn() { ifma_model::fault = ifma_model::Fault::kNone; }
  };
  BignumPtr base = Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BignumPtr exp = Random(2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BignumPtr m = Random(2048, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  BnCtxPtr ctx(BN_CTX_new());
  BignumPtr expected(BN_new()), actual(BN_new());
  ASSERT_TRUE(BN_mod_exp(expected.get(), base.get(), exp.get(), m.get(), ctx.get()));
  const Words b = ToWords(base.get()), e = ToWords(exp.get()), w = ToWords(m.get());
  Words out(kIfmaWords);
  {
    FaultOn fault;
    model::IfmaModExp(std::span<uint64_t, kIfmaWords>(out.data(), kIfmaWords), View(b), View(e), View(w),
                      BN_num_bits(m.get()));
  }
  ASSERT_TRUE(BN_lebin2bn(reinterpret_cast<const unsigned char*>(out.data()), 8 * kIfmaWords, actual.get()));
  EXPECT_NE(Hex(actual.get()), Hex(expected.get()));
}

#if defined(__x86_64__)

// The model against the instructions, intrinsic by intrinsic, on lanes that
// mix random values with the edges of the 52-bit arithmetic.
struct alignas(64) IntrinsicInputs {
  uint64_t a[8], b[8], c[8], count[8];
  uint8_t k;
};

struct alignas(64) IntrinsicOutputs {
  uint64_t vectors[15][8];
  uint8_t masks[3];
};

// Every intrinsic the exponentiation uses, each name passed through NAME:
// as it stands for <immintrin.h>'s (some of which are macros in unoptimised
// builds), in the model's namespace and in parentheses (which keep those
// macros out) for the model's.
#define PW_EVERY_INTRINSIC(NAME)                                              \
  const auto a = NAME(_mm512_load_si512)(in.a);                               \
  const auto b = NAME(_mm512_load_si512)(in.b);                               \
  const auto c = NAME(_mm512_load_si512)(in.c);                               \
  const auto count = NAME(_mm512_load_si512)(in.count);                       \
  const std::remove_const_t<decltype(a)> results[] = {                        \
      NAME(_mm512_madd52lo_epu64)(a, b, c),                                   \
      NAME(_mm512_madd52hi_epu64)(a, b, c),                                   \
      NAME(_mm512_add_epi64)(a, b),                                           \
      NAME(_mm512_mask_add_epi64)(c, in.k, a, b),                             \
      NAME(_mm512_and_si512)(a, b),                                           \
      NAME(_mm512_or_si512)(a, b),                                            \
      NAME(_mm512_srli_epi64)(a, 52),                                         \
      NAME(_mm512_sllv_epi64)(a, count),                                      \
      NAME(_mm512_srlv_epi64)(a, count),                                      \
      NAME(_mm512_alignr_epi64)(a, b, 1),                                     \
      NAME(_mm512_alignr_epi64)(a, b, 7),                                     \
      NAME(_mm512_broadcastq_epi64)(NAME(_mm512_castsi512_si128)(a)),         \
      NAME(_mm512_mask_load_epi64)(c, in.k, in.b),                            \
      NAME(_mm512_set1_epi64)(static_cast<long long>(in.c[3])),               \
      NAME(_mm512_setzero_si512)(),                                           \
  };                                                                          \
  static_assert(std::size(results) == std::size(IntrinsicOutputs{}.vectors)); \
  for (size_t i = 0; i < std::size(results); ++i) {                           \
    NAME(_mm512_store_si512)(out.vectors[i], results[i]);                     \
  }                                                                           \
  out.masks[0] = NAME(_mm512_cmpeq_epi64_mask)(a, b);                         \
  out.masks[1] = NAME(_mm512_cmpeq_epu64_mask)(a, b);                         \
  out.masks[2] = NAME(_mm512_cmpgt_epu64_mask)(a, b)

#define PW_PROCESSOR_NAME(name) name
#define PW_MODEL_NAME(name) (ifma_model::name)

__attribute__((target("avx512f,avx512vl,avx512ifma"))) void OnProcessor(const IntrinsicInputs& in,
                                                                        IntrinsicOutputs& out) {
  PW_EVERY_INTRINSIC(PW_PROCESSOR_NAME);
}

void OnModel(const IntrinsicInputs& in, IntrinsicOutputs& out) { PW_EVERY_INTRINSIC(PW_MODEL_NAME); }

TEST(IfmaModelTest, AgreesWithTheProcessor) {
  if (!IfmaSupported()) GTEST_SKIP() << "no AVX-512 IFMA on this processor";
  std::mt19937_64 random(20);
  const uint64_t edges[] = {0,
                            1,
                            (uint64_t{1} << 51),
                            (uint64_t{1} << 52) - 1,
                            uint64_t{1} << 52,
                            (uint64_t{1} << 52) + 1,
                            ~uint64_t{0} >> 12 << 12,
                            ~uint64_t{0}};
  const auto lane = [&] {
    // Half random, half an edge, now and then with random upper 12 bits
    // (which the multiply-adds must ignore).
    uint64_t value = random() % 2 ? random() : edges[random() % std::size(edges)];
    if (random() % 4 == 0) value |= random() << 52;
    return value;
  };
  for (int round = 0; round < 2000; ++round) {
    IntrinsicInputs in{};
    for (int i = 0; i < 8; ++i) {
      in.a[i] = lane();
      in.b[i] = random() % 4 == 0 ? in.a[i] : lane();  // equal lanes for the comparisons
      in.c[i] = lane();
      in.count[i] = random() % 70;
    }
    in.k = static_cast<uint8_t>(random());
    IntrinsicOutputs processor{}, modelled{};
    OnProcessor(in, processor);
    OnModel(in, modelled);
    for (size_t v = 0; v < std::size(processor.vectors); ++v) {
      for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(modelled.vectors[v][i], processor.vectors[v][i]) << "result " << v << ", lane " << i;
      }
    }
    for (size_t m = 0; m < std::size(processor.masks); ++m) {
      ASSERT_EQ(modelled.masks[m], processor.masks[m]) << "mask " << m;
    }
  }
}

#endif

}  // namespace
}  // namespace pki::rsa
