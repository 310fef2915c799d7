// RSA key generation: the candidates and their trial division against
// division by OpenSSL, the Miller-Rabin
// rounds against OpenSSL's primality test, the screens' known-answer test,
// the shared two-thread search (including its cancellation, and its way
// out of faulty screens), and the properties of generated keys. The IFMA
// screen runs on the processor where it has IFMA, and on the scalar model
// of the instructions everywhere.

#include "pki/rsa/keygen.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pki/rsa/bignum_test_util.h"
#include "pki/rsa/ifma_model.h"
#include "pki/rsa/prime_search_internal.h"

namespace pki::rsa {
namespace {

BignumPtr Dec(const char* text) {
  BIGNUM* bn = nullptr;
  EXPECT_GT(BN_dec2bn(&bn, text), 0) << text;
  return BignumPtr(bn);
}

bool IsPrime(const BIGNUM* bn) {
  BnCtxPtr ctx(BN_CTX_new());
  return BN_check_prime(bn, ctx.get(), nullptr) == 1;
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The kernel may list a joined thread for a moment after the join returns;
// wait until the count settles back to `expected`, or for a bound far above
// that moment, however busy the machine, when it stays above.
int ThreadCountSettled(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int count = ThreadCount();
  while (count > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = ThreadCount();
  }
  return count;
}

// Trial division: is `x` excluded by the rules the search applies?
bool ExcludedByTrialDivision(const BIGNUM* x) {
  if (BN_mod_word(x, kPublicExponent) == 1) return true;
  for (uint32_t p : SmallPrimes()) {
    if (BN_mod_word(x, p) == 0) return true;
  }
  return false;
}

// ---- Screens ----

// The IFMA screen built on the model of the instructions.
base::Status ModelScreen(std::span<const BIGNUM* const> w, std::span<bool> passed) {
  alignas(64) uint64_t words[2][kIfmaWords] = {};
  const IfmaNumber numbers[2] = {IfmaNumber(words[0]), IfmaNumber(words[1])};
  for (size_t i = 0; i < w.size(); ++i) {
    if (BN_bn2lebinpad(w[i], reinterpret_cast<unsigned char*>(words[i]), sizeof words[i]) < 0) {
      return base::MakeError("number too large for the model");
    }
  }
  bool verdicts[2] = {false, false};
  model::IfmaScreenBase2(numbers, static_cast<int>(w.size()), BN_num_bits(w[0]), verdicts);
  for (size_t i = 0; i < w.size(); ++i) passed[i] = verdicts[i];
  return {};
}

// The model with its carry fault switched on for the call.
base::Status FaultyModelScreen(std::span<const BIGNUM* const> w, std::span<bool> passed) {
  ifma_model::fault = ifma_model::Fault::kHighHalfCarryLost;
  base::Status status = ModelScreen(w, passed);
  ifma_model::fault = ifma_model::Fault::kNone;
  return status;
}

// A tester's own screen, with a tester per call: the search threads call a
// screen at the same time.
Base2Screen TesterScreen(ScreenPath path) {
  return [path](std::span<const BIGNUM* const> w, std::span<bool> passed) -> base::Status {
    auto tester = PrimeTester::Create(path);
    if (!tester.ok()) return std::move(tester).error();
    return tester->ScreenBase2(w, passed);
  };
}

// A screen that gives every number the same verdict.
Base2Screen Always(bool verdict) {
  return [verdict](std::span<const BIGNUM* const>, std::span<bool> passed) -> base::Status {
    for (bool& p : passed) p = verdict;
    return {};
  };
}

// OpenSSL's screen with every verdict turned round: it passes exactly the
// composites.
Base2Screen Inverted() {
  Base2Screen screen = TesterScreen(ScreenPath::kOpenSsl);
  return [screen](std::span<const BIGNUM* const> w, std::span<bool> passed) {
    base::Status status = screen(w, passed);
    for (bool& p : passed) p = !p;
    return status;
  };
}

// x as 64-bit words, least significant first.
std::vector<uint64_t> Words(const BIGNUM* x) {
  std::vector<uint64_t> words((static_cast<size_t>(BN_num_bytes(x)) + 7) / 8);
  if (!words.empty()) {
    EXPECT_GE(
        BN_bn2lebinpad(x, reinterpret_cast<unsigned char*>(words.data()), static_cast<int>(8 * words.size())),
        0);
  }
  return words;
}

BignumPtr FromWords(const std::vector<uint64_t>& words) {
  return BignumPtr(BN_lebin2bn(reinterpret_cast<const unsigned char*>(words.data()),
                               static_cast<int>(8 * words.size()), nullptr));
}

// ---- The trial division and the candidates ----

TEST(SmallPrimesTest, AreTheOddPrimesBelowTheBound) {
  const auto primes = SmallPrimes();
  // pi(2^18) = 23000, less the prime 2.
  ASSERT_EQ(primes.size(), 22999u);
  EXPECT_EQ(primes.front(), 3u);
  EXPECT_EQ(primes.back(), 262139u);  // the largest prime below 2^18
  for (size_t i = 0; i < primes.size(); ++i) {
    const uint32_t p = primes[i];
    if (i > 0) {
      ASSERT_LT(primes[i - 1], p);
    }
    for (uint32_t f = 3; f * f <= p; f += 2) ASSERT_NE(p % f, 0u) << p << " has factor " << f;
  }
}

TEST(SmallPrimesTest, EveryTableHoldsThePublicExponent) {
  // The rule for e needs e in the table; bounds outside the range are taken
  // as its nearer end.
  struct Row {
    const char* name;
    uint32_t bound;
    uint32_t taken_as;
  };
  const Row rows[] = {
      {"zero", 0, kMinTrialBound},
      {"2^16, below e", uint32_t{1} << 16, kMinTrialBound},
      {"e itself, which the table would leave out", kPublicExponent, kMinTrialBound},
      {"the lowest bound", kMinTrialBound, kMinTrialBound},
      {"2^17", uint32_t{1} << 17, uint32_t{1} << 17},
      {"above the highest bound", (uint32_t{1} << 24) + 2, kMaxTrialBound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto primes = SmallPrimes(row.bound);
    EXPECT_EQ(primes.data(), SmallPrimes(row.taken_as).data());
    EXPECT_TRUE(std::binary_search(primes.begin(), primes.end(), kPublicExponent));
  }
}

TEST(ComputeRemaindersTest, MatchesBignumDivision) {
  struct Row {
    const char* name;
    BignumPtr x;
  };
  BignumPtr all_ones(BN_new());
  ASSERT_TRUE(BN_set_bit(all_ones.get(), 2048) && BN_sub_word(all_ones.get(), 1));
  BignumPtr product(BN_new());  // a multiple of the last three primes below 2^20
  ASSERT_TRUE(BN_set_word(product.get(), 1048573) && BN_mul_word(product.get(), 1048571) &&
              BN_mul_word(product.get(), 1048559) && BN_mul_word(product.get(), 0xFFFFFFFFu));
  std::vector<Row> rows;
  rows.push_back({"zero", Dec("0")});
  rows.push_back({"one word", Dec("18446744073709551557")});
  rows.push_back({"65 bits", Random(65, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY)});
  rows.push_back({"2048-bit candidate", Random(2048, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD)});
  rows.push_back({"4096 bits", Random(4096, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY)});
  // Every word at its maximum stresses the corrections of the division.
  rows.push_back({"2048 one bits", std::move(all_ones)});
  rows.push_back({"multiple of table primes", std::move(product)});

  for (uint32_t bound : {kTrialBound, uint32_t{1} << 20, kMaxTrialBound}) {
    const auto primes = SmallPrimes(bound);
    std::vector<uint32_t> remainders(primes.size());
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", bound " + std::to_string(bound));
      ComputeRemainders(Words(row.x.get()), remainders, bound);
      for (size_t i = 0; i < primes.size(); ++i) {
        ASSERT_EQ(remainders[i], BN_mod_word(row.x.get(), primes[i])) << "prime " << primes[i];
      }
    }
  }
}

TEST(CandidatesTest, LayoutSpansTheNumbersWithTheTopTwoBitsSet) {
  for (int bits : {512, 1024, 1536, 2048, 4096}) {
    SCOPED_TRACE(bits);
    const CandidateLayout layout = CandidateLayoutFor(bits);
    const BignumPtr m = FromWords(layout.m), base = FromWords(layout.base);
    BN_CTX* ctx = BN_CTX_new();
    // m = 2^j times the odd primes up to the largest unit prime, j >= 1.
    BignumPtr odd(BN_new()), rest(BN_new());
    ASSERT_TRUE(BN_one(odd.get()));
    for (uint32_t p : SmallPrimes()) {
      if (p > layout.largest_unit_prime) break;
      ASSERT_TRUE(BN_mul_word(odd.get(), p));
    }
    int j = 0;
    while (!BN_is_bit_set(m.get(), j)) ++j;
    EXPECT_GE(j, 1);
    ASSERT_TRUE(BN_rshift(rest.get(), m.get(), j));
    EXPECT_EQ(BN_cmp(rest.get(), odd.get()), 0);
    // range in [2^30, 2^31]: 30 random bits at least per candidate.
    EXPECT_GE(layout.range, uint64_t{1} << 30);
    EXPECT_LE(layout.range, uint64_t{1} << 31);
    // The lowest candidate, base, is the first multiple of m from
    // 3 * 2^(bits - 2); the highest, base + (range - 1) * m + m - 1, is below
    // 2^bits and within a few m of it.
    BignumPtr low(BN_new()), high(BN_new()), limit(BN_new()), step(BN_new());
    ASSERT_TRUE(BN_set_bit(low.get(), bits - 1) && BN_set_bit(low.get(), bits - 2));
    EXPECT_GE(BN_cmp(base.get(), low.get()), 0);
    ASSERT_TRUE(BN_sub(step.get(), base.get(), m.get()));
    EXPECT_LT(BN_cmp(step.get(), low.get()), 0);
    ASSERT_TRUE(BN_set_word(step.get(), layout.range) && BN_mul(high.get(), step.get(), m.get(), ctx) &&
                BN_add(high.get(), high.get(), base.get()) && BN_sub_word(high.get(), 1));
    ASSERT_TRUE(BN_set_bit(limit.get(), bits));
    EXPECT_LT(BN_cmp(high.get(), limit.get()), 0);
    ASSERT_TRUE(BN_lshift1(step.get(), m.get()) && BN_lshift1(step.get(), step.get()) &&
                BN_sub(limit.get(), limit.get(), step.get()));
    EXPECT_GT(BN_cmp(high.get(), limit.get()), 0);
    BN_CTX_free(ctx);
  }
}

TEST(CandidatesTest, DrawsAreFreshUnitsAndTheTrialDivisionIsRight) {
  for (int bits : {512, 2048}) {
    SCOPED_TRACE(bits);
    const CandidateLayout layout = CandidateLayoutFor(bits);
    const BignumPtr m = FromWords(layout.m), base = FromWords(layout.base);
    auto draws = DrawCandidates(bits, 150);
    ASSERT_TRUE(draws.ok()) << draws.error().message;
    BN_CTX* ctx = BN_CTX_new();
    BignumPtr k(BN_new()), first_k(BN_new()), gcd(BN_new());
    std::vector<std::string> seen;
    size_t passed = 0;
    for (size_t i = 0; i < draws->size(); ++i) {
      const BIGNUM* c = (*draws)[i].number.get();
      ASSERT_EQ(BN_num_bits(c), bits);
      ASSERT_TRUE(BN_is_bit_set(c, bits - 2));
      ASSERT_TRUE(BN_is_odd(c));
      // One k for the whole draw, a unit modulo m.
      ASSERT_TRUE(BN_nnmod(k.get(), c, m.get(), ctx));
      if (i == 0) {
        ASSERT_TRUE(BN_copy(first_k.get(), k.get()));
        ASSERT_TRUE(BN_gcd(gcd.get(), k.get(), m.get(), ctx));
        EXPECT_TRUE(BN_is_one(gcd.get()));
      }
      ASSERT_EQ(BN_cmp(k.get(), first_k.get()), 0);
      EXPECT_EQ((*draws)[i].passed_trial_division, !ExcludedByTrialDivision(c)) << "candidate " << i;
      passed += (*draws)[i].passed_trial_division ? 1 : 0;
      char* hex = BN_bn2hex(c);
      seen.emplace_back(hex);
      OPENSSL_free(hex);
    }
    // Fresh offsets: no candidate comes twice.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    // About six in ten of the units modulo m survive the primes up to 2^18
    // (the ratio of the products of (1 - 1/p)); far from none and far from all.
    EXPECT_GT(passed, draws->size() / 5);
    EXPECT_LT(passed, draws->size() * 4 / 5);
    BN_CTX_free(ctx);
  }
}

TEST(CandidatesTest, EachPrimeSoughtDrawsItsOwnUnit) {
  auto first = DrawCandidates(2048, 1), second = DrawCandidates(2048, 1);
  ASSERT_TRUE(first.ok() && second.ok());
  const CandidateLayout layout = CandidateLayoutFor(2048);
  const BignumPtr m = FromWords(layout.m);
  BN_CTX* ctx = BN_CTX_new();
  BignumPtr k1(BN_new()), k2(BN_new());
  ASSERT_TRUE(BN_nnmod(k1.get(), (*first)[0].number.get(), m.get(), ctx) &&
              BN_nnmod(k2.get(), (*second)[0].number.get(), m.get(), ctx));
  EXPECT_NE(BN_cmp(k1.get(), k2.get()), 0);
  BN_CTX_free(ctx);
}

// ---- Miller-Rabin ----

// The screening paths this processor runs: always OpenSSL, and IFMA where it
// is supported.
std::vector<ScreenPath> Paths() {
  std::vector<ScreenPath> paths = {ScreenPath::kOpenSsl};
  if (DefaultScreenPath() == ScreenPath::kIfma) paths.push_back(ScreenPath::kIfma);
  return paths;
}

// Every correct screen there is here: the testers' of Paths() and the IFMA
// screen on the model.
std::vector<std::pair<std::string, Base2Screen>> CorrectScreens() {
  std::vector<std::pair<std::string, Base2Screen>> screens;
  for (ScreenPath path : Paths()) screens.emplace_back(ScreenPathName(path), TesterScreen(path));
  screens.emplace_back("IFMA model", ModelScreen);
  return screens;
}

// 2^bits - 1.
BignumPtr AllOnes(int bits) {
  BignumPtr bn(BN_new());
  EXPECT_TRUE(BN_set_bit(bn.get(), bits) && BN_sub_word(bn.get(), 1));
  return bn;
}

TEST(PrimeTesterTest, KnownNumbers) {
  struct Row {
    const char* name;
    BignumPtr number;
    bool screen;   // a strong probable prime to base 2
    bool confirm;  // passes 40 rounds with random bases
  };
  struct Text {
    const char* name;
    const char* number;
    bool screen;
    bool confirm;
  };
  const Text texts[] = {
      {"prime e", "65537", true, true},
      // 3 * 2^30 + 1: y reaches w - 1 only after many squarings.
      {"prime with w - 1 = 3 * 2^30", "3221225473", true, true},
      // 2^127 - 1: w - 1 = 2 * odd, so no squaring at all.
      {"Mersenne prime 2^127 - 1", "170141183460469231731687303715884105727", true, true},
      // A Carmichael number fools the Fermat test but not base 2 here.
      {"Carmichael number 561", "561", false, false},
      // 23 * 89 passes base 2: why random bases confirm.
      {"strong pseudoprime to base 2: 2047", "2047", true, false},
      {"strong pseudoprime to bases 2, 3, 5, 7: 3215031751", "3215031751", true, false},
      // (2^61 - 1) * (2^89 - 1)
      {"product of two primes", "1427247692705959880439315947500961989719490561", false, false},
      {"square of a prime", "4295098369", false, false},  // 65537^2
  };
  std::vector<Row> rows;
  for (const Text& text : texts) rows.push_back({text.name, Dec(text.number), text.screen, text.confirm});
  // Sizes the IFMA path takes. 2^n - 1 has d = 2^(n-1) - 1 and 2 has order n
  // modulo it, so it passes base 2 whenever n divides 2^(n-1) - 1: for every
  // prime n (2039 is one; 2^2039 - 1 is no prime), and for n = 2047.
  rows.push_back({"strong pseudoprime to base 2: 2^2039 - 1", AllOnes(2039), true, false});
  rows.push_back({"strong pseudoprime to base 2: 2^2047 - 1", AllOnes(2047), true, false});
  {
    // p = 1 mod 2^64: up to 63 squarings after 2^d.
    BignumPtr prime(BN_new()), add(BN_new());
    ASSERT_TRUE(BN_set_bit(add.get(), 64) &&
                BN_generate_prime_ex(prime.get(), 2048, 0, add.get(), BN_value_one(), nullptr));
    rows.push_back({"2048-bit prime 1 mod 2^64", std::move(prime), true, true});
  }
  for (ScreenPath path : Paths()) {
    SCOPED_TRACE(ScreenPathName(path));
    auto tester = PrimeTester::Create(path);
    ASSERT_TRUE(tester.ok());
    ASSERT_EQ(tester->path(), path);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      auto screen = tester->ScreenBase2(row.number.get());
      ASSERT_TRUE(screen.ok()) << screen.error().message;
      EXPECT_EQ(*screen, row.screen);
      auto confirm = tester->Confirm(row.number.get(), 40);
      ASSERT_TRUE(confirm.ok()) << confirm.error().message;
      EXPECT_EQ(*confirm, row.confirm);
    }
  }
  SCOPED_TRACE("IFMA model");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BIGNUM* number[1] = {row.number.get()};
    bool passed[1] = {!row.screen};
    ASSERT_TRUE(ModelScreen(number, passed).ok());
    EXPECT_EQ(passed[0], row.screen);
  }
}

TEST(PrimeTesterTest, PathsAgreeOnPairsOf2048BitNumbers) {
  // Random odd numbers (nearly all composite) and the primes of one search,
  // screened two at a time in every order, as the search does on the IFMA
  // path, and one at a time.
  auto pair = FindPrimePair(2048);
  ASSERT_TRUE(pair.ok()) << pair.error().message;
  std::vector<const BIGNUM*> numbers = {pair->first.get(), pair->second.get()};
  std::vector<BignumPtr> randoms;
  for (int i = 0; i < 6; ++i) {
    randoms.push_back(Random(2048, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD));
    numbers.push_back(randoms.back().get());
  }
  std::vector<bool> expected;
  for (const BIGNUM* w : numbers) expected.push_back(IsPrime(w));
  for (const auto& [name, screen] : CorrectScreens()) {
    SCOPED_TRACE(name);
    for (size_t i = 0; i < numbers.size(); ++i) {
      for (size_t j : {(i + 1) % numbers.size(), (i + 3) % numbers.size()}) {
        SCOPED_TRACE(std::to_string(i) + ", " + std::to_string(j));
        const BIGNUM* two[2] = {numbers[i], numbers[j]};
        bool passed[2] = {!expected[i], !expected[j]};
        ASSERT_TRUE(screen(two, passed).ok());
        EXPECT_EQ(passed[0], expected[i]);
        EXPECT_EQ(passed[1], expected[j]);
      }
    }
  }
}

TEST(PrimeTesterTest, AgreesWithOpenSslOnRandomNumbers) {
  auto tester = PrimeTester::Create(ScreenPath::kOpenSsl);
  ASSERT_TRUE(tester.ok());
  // Random odd numbers (mostly composite) and random primes, of which half
  // have w - 1 divisible by 4 and so take the squaring path.
  std::vector<BignumPtr> numbers;
  for (int i = 0; i < 150; ++i) numbers.push_back(Random(256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD));
  for (int i = 0; i < 24; ++i) {
    BignumPtr prime(BN_new());
    ASSERT_TRUE(BN_generate_prime_ex(prime.get(), 256, 0, nullptr, nullptr, nullptr));
    numbers.push_back(std::move(prime));
  }
  for (const BignumPtr& w : numbers) {
    SCOPED_TRACE(Hex(w.get()));
    const bool prime = IsPrime(w.get());
    auto screen = tester->ScreenBase2(w.get());
    ASSERT_TRUE(screen.ok());
    EXPECT_EQ(*screen, prime);
    auto confirm = tester->Confirm(w.get(), ConfirmRounds(256));
    ASSERT_TRUE(confirm.ok());
    EXPECT_EQ(*confirm, prime);
  }
}

// ---- The screens' known-answer test ----

TEST(ScreenSelfTestTest, PassesCorrectScreensOnly) {
  struct Row {
    std::string name;
    Base2Screen screen;
    bool passes;
  };
  std::vector<Row> rows;
  for (auto& [name, screen] : CorrectScreens()) rows.push_back({name, std::move(screen), true});
  rows.push_back({"IFMA model with a lost carry", FaultyModelScreen, false});
  rows.push_back({"always composite", Always(false), false});
  rows.push_back({"always prime", Always(true), false});
  rows.push_back({"OpenSSL's verdicts turned round", Inverted(), false});
  // Right alone, wrong in pairs: the second number gets the first's verdict.
  const Base2Screen openssl = TesterScreen(ScreenPath::kOpenSsl);
  rows.push_back({"second of a pair gets the first's verdict",
                  [openssl](std::span<const BIGNUM* const> w, std::span<bool> passed) {
                    base::Status status = openssl(w.first(1), passed.first(1));
                    if (passed.size() == 2) passed[1] = passed[0];
                    return status;
                  },
                  false});
  // A round that never takes 2^d = -1 before any squaring as a pass fails
  // every prime = 3 mod 8 (s = 1, and 2 is no square modulo it), and only
  // those among the rows; the 2048-bit one and 1000003 catch it, in pairs
  // and alone.
  for (const bool small_only : {false, true}) {
    rows.push_back({small_only ? "rejects 1000003 alone (3 mod 8, 20 bits)" : "rejects every prime = 3 mod 8",
                    [openssl, small_only](std::span<const BIGNUM* const> w, std::span<bool> passed) {
                      base::Status status = openssl(w, passed);
                      for (size_t i = 0; i < w.size(); ++i) {
                        const bool three_mod_8 =
                            BN_is_bit_set(w[i], 0) && BN_is_bit_set(w[i], 1) && !BN_is_bit_set(w[i], 2);
                        if (three_mod_8 && (!small_only || BN_num_bits(w[i]) < 64)) passed[i] = false;
                      }
                      return status;
                    },
                    false});
  }
  rows.push_back({"leaves the verdicts as they were",
                  [](std::span<const BIGNUM* const>, std::span<bool>) -> base::Status { return {}; }, false});
  rows.push_back({"fails to run, with right verdicts",
                  [openssl](std::span<const BIGNUM* const> w, std::span<bool> passed) -> base::Status {
                    if (!openssl(w, passed).ok()) return base::MakeError("unexpected");
                    return base::MakeError("screen failed");
                  },
                  false});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ScreenPassesSelfTest(row.screen), row.passes);
  }
}

TEST(ScreenSelfTestTest, IfmaOnlyWhenSupportedAndPassing) {
  EXPECT_EQ(ChooseScreenPath(true, ModelScreen), ScreenPath::kIfma);
  EXPECT_EQ(ChooseScreenPath(false, ModelScreen), ScreenPath::kOpenSsl) << "no IFMA on the processor";
  EXPECT_EQ(ChooseScreenPath(true, FaultyModelScreen), ScreenPath::kOpenSsl) << "a faulty screen";
  EXPECT_EQ(ChooseScreenPath(true, Always(true)), ScreenPath::kOpenSsl) << "a screen that passes all";
  if (!IfmaSupported()) {
    EXPECT_EQ(DefaultScreenPath(), ScreenPath::kOpenSsl);
    auto tester = PrimeTester::Create(ScreenPath::kIfma);
    ASSERT_TRUE(tester.ok());
    EXPECT_EQ(tester->path(), ScreenPath::kOpenSsl);
  }
}

// ---- The shared search ----

TEST(FarApartTest, DifferenceMustExceedTheBound) {
  struct Row {
    const char* name;
    int diff_bit;    // |p - q| = 2^diff_bit + diff_extra
    int diff_extra;  // 0 or 1
    bool swapped;    // b > a
    bool far_apart;
  };
  const Row rows[] = {
      {"equal primes", -1, 0, false, false},
      {"difference exactly 2^(bits - 100) is not enough", 412, 0, false, false},
      {"difference 2^(bits - 100) + 1", 412, 1, false, true},
      {"same when the second is the larger", 412, 1, true, true},
      {"difference 2^(bits - 101)", 411, 0, true, false},
      {"difference 2^(bits - 2)", 510, 0, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BignumPtr low = Random(512, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD);
    BN_clear_bit(low.get(), 510);  // room to add 2^510 within 512 bits
    BignumPtr high(BN_dup(low.get()));
    if (row.diff_bit >= 0) {
      BignumPtr diff(BN_new());
      ASSERT_TRUE(BN_set_bit(diff.get(), row.diff_bit) && BN_add_word(diff.get(), row.diff_extra) &&
                  BN_add(high.get(), high.get(), diff.get()));
    }
    auto result = row.swapped ? FarApart(low.get(), high.get(), 512) : FarApart(high.get(), low.get(), 512);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, row.far_apart);
  }
}

void ExpectSearchPrime(const BIGNUM* p, int bits) {
  EXPECT_EQ(BN_num_bits(p), bits);
  EXPECT_TRUE(BN_is_bit_set(p, bits - 2)) << "second highest bit clear";
  EXPECT_NE(BN_mod_word(p, kPublicExponent), 1u) << "e does not divide p - 1 freely";
  EXPECT_TRUE(IsPrime(p));
}

TEST(FindPrimePairTest, PairHasEveryProperty) {
  struct Row {
    int bits;
    ScreenPath path;
  };
  std::vector<Row> rows = {
      {512, ScreenPath::kOpenSsl}, {1024, ScreenPath::kOpenSsl}, {2048, ScreenPath::kOpenSsl}};
  if (DefaultScreenPath() == ScreenPath::kIfma) rows.push_back({2048, ScreenPath::kIfma});
  for (const Row& row : rows) {
    const int bits = row.bits;
    SCOPED_TRACE(std::to_string(bits) + " bits, " + ScreenPathName(row.path));
    PrimeSearchStats stats;
    PrimeSearchOptions options;
    options.stats = &stats;
    options.screen_path = row.path;
    auto pair = FindPrimePair(bits, options);
    ASSERT_TRUE(pair.ok()) << pair.error().message;
    const BIGNUM* p = pair->first.get();
    const BIGNUM* q = pair->second.get();
    ExpectSearchPrime(p, bits);
    ExpectSearchPrime(q, bits);
    BignumPtr diff(BN_new()), bound(BN_new());
    ASSERT_TRUE(BN_sub(diff.get(), p, q) && BN_set_bit(bound.get(), bits - 100));
    BN_set_negative(diff.get(), 0);
    EXPECT_GT(BN_cmp(diff.get(), bound.get()), 0) << "|p - q| too small";

    EXPECT_GE(stats.probable_primes, 2u);
    EXPECT_GE(stats.screened, stats.probable_primes);
    EXPECT_GE(stats.starts, 2u);
    EXPECT_EQ(stats.confirm_rounds % (2 * ConfirmRounds(bits)), 0u);
    EXPECT_GT(stats.confirm_rounds, 0u);
  }
}

TEST(FindPrimePairTest, RejectsPrimesTooSmallForTheSearch) {
  auto pair = FindPrimePair(256);
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().message, "rsa: prime size too small");
}

TEST(FindPrimePairTest, RejectsTrialBoundsOutOfRange) {
  for (uint32_t bound : {uint32_t{0}, uint32_t{1} << 16, kPublicExponent, kMaxTrialBound + 1}) {
    SCOPED_TRACE(bound);
    PrimeSearchOptions options;
    options.trial_bound = bound;
    auto pair = FindPrimePair(512, options);
    ASSERT_FALSE(pair.ok());
    EXPECT_EQ(pair.error().message, kTrialBoundOutOfRange);
  }
}

// Whatever the screens say, the search ends: with two primes, which the
// confirmation rounds decide, or with an error.
TEST(FindPrimePairTest, FaultyScreensCannotStallTheSearch) {
  constexpr int kBits = 2048;
  struct Row {
    const char* name;
    Base2Screen screen, fallback_screen;  // empty: the search's own
    std::optional<uint64_t> fallbacks;    // when the count is certain
    const char* error;                    // nullptr: two primes
  };
  const Row rows[] = {
      // The IFMA screen on every processor, as the program's own.
      {"IFMA model", ModelScreen, {}, 0, nullptr},
      // No prime among FallbackBound candidates: OpenSSL's screen goes on.
      {"first screen always composite", Always(false), {}, 1, nullptr},
      // Composites reach the confirmation, which turns them down; the
      // search goes on with OpenSSL's screen. (Two real primes among the
      // first candidates would need no fallback.)
      {"first screen always prime", Always(true), {}, std::nullopt, nullptr},
      {"first screen passes only composites", Inverted(), {}, 1, nullptr},
      // Both screens faulty: an error, not an endless search.
      {"both screens always composite", Always(false), Always(false), 1, kNoPrimeFound},
      {"both screens pass only composites", Inverted(), Inverted(), 1, kScreenPassedComposite},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrimeSearchStats stats;
    PrimeSearchOptions options;
    options.stats = &stats;
    options.screen = row.screen;
    options.fallback_screen = row.fallback_screen;
    auto pair = FindPrimePair(kBits, options);
    if (row.fallbacks) {
      EXPECT_EQ(stats.fallbacks, *row.fallbacks);
    }
    if (row.error != nullptr) {
      ASSERT_FALSE(pair.ok());
      EXPECT_EQ(pair.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(pair.ok()) << pair.error().message;
    ExpectSearchPrime(pair->first.get(), kBits);
    ExpectSearchPrime(pair->second.get(), kBits);
  }
}

TEST(FindPrimePairTest, BoundsCountTheCandidatesOfBothThreads) {
  // Nothing passes: the fallback comes past FallbackBound, the end past
  // FailureBound, each after at most one more call per thread.
  constexpr int kBits = 1024;
  std::atomic<uint64_t> first{0}, second{0};
  PrimeSearchStats stats;
  PrimeSearchOptions options;
  options.stats = &stats;
  options.screen = [&first](std::span<const BIGNUM* const> w, std::span<bool> passed) -> base::Status {
    first += w.size();
    for (bool& p : passed) p = false;
    return {};
  };
  options.fallback_screen = [&second](std::span<const BIGNUM* const> w,
                                      std::span<bool> passed) -> base::Status {
    second += w.size();
    for (bool& p : passed) p = false;
    return {};
  };
  auto pair = FindPrimePair(kBits, options);
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().message, kNoPrimeFound);
  // Each thread may have a pair in hand when the other crosses a bound.
  EXPECT_GT(first.load(), FallbackBound(kBits));
  EXPECT_LE(first.load(), FallbackBound(kBits) + 4);
  EXPECT_GE(first.load() + second.load(), FailureBound(kBits) - 1);
  EXPECT_LE(first.load() + second.load(), FailureBound(kBits));
  EXPECT_GE(stats.screened, first.load() + second.load());
  EXPECT_EQ(stats.fallbacks, 1u);
}

TEST(FindPrimePairTest, CancelledBeforeTheFirstCandidate) {
  const int threads_before = ThreadCount();
  std::atomic<int> polls{0};
  PrimeSearchOptions options;
  options.cancelled = [&] {
    ++polls;
    return true;
  };
  auto pair = FindPrimePair(1024, options);
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().message, kPrimeSearchCancelled);
  EXPECT_GE(polls.load(), 1);
  EXPECT_EQ(ThreadCountSettled(threads_before), threads_before);
}

TEST(FindPrimePairTest, CancelledMidSearchLeavesNoThread) {
  const int threads_before = ThreadCount();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    // Both threads screen a few 2048-bit candidates (some 58 per prime are
    // needed), then the request to stop arrives; each thread ends at its
    // next candidate, wherever it is.
    std::atomic<int> polls{0};
    PrimeSearchStats stats;
    PrimeSearchOptions options;
    options.stats = &stats;
    options.cancelled = [&] { return ++polls > 6; };
    auto pair = FindPrimePair(2048, options);
    // Every candidate is preceded by a poll, and once one poll has said stop
    // each thread polls at most once more.
    EXPECT_LE(stats.screened, 6u);
    EXPECT_LE(polls.load(), 8);
    EXPECT_EQ(ThreadCountSettled(threads_before), threads_before);
    if (pair.ok()) {
      // Two primes among the first few candidates: possible, if rare.
      ExpectSearchPrime(pair->first.get(), 2048);
      continue;
    }
    EXPECT_EQ(pair.error().message, kPrimeSearchCancelled);
    EXPECT_EQ(stats.confirm_rounds, 0u);
  }
}

// ---- Whole keys ----

// Checks every property of a generated key.
void ExpectValidKey(const PrivateKey& key, int bits) {
  BnCtxPtr ctx(BN_CTX_new());
  auto number = [] { return BignumPtr(BN_new()); };
  const int half = bits / 2;

  EXPECT_EQ(BN_num_bits(key.n.get()), bits);
  EXPECT_TRUE(BN_is_word(key.e.get(), 65537));
  EXPECT_EQ(BN_num_bits(key.p.get()), half);
  EXPECT_EQ(BN_num_bits(key.q.get()), half);
  EXPECT_NE(BN_cmp(key.p.get(), key.q.get()), 0);
  EXPECT_TRUE(IsPrime(key.p.get()));
  EXPECT_TRUE(IsPrime(key.q.get()));

  BignumPtr pq = number(), diff = number(), diff_bound = number();
  ASSERT_TRUE(BN_mul(pq.get(), key.p.get(), key.q.get(), ctx.get()));
  EXPECT_EQ(BN_cmp(pq.get(), key.n.get()), 0) << "n != p * q";
  ASSERT_TRUE(BN_sub(diff.get(), key.p.get(), key.q.get()) && BN_set_bit(diff_bound.get(), half - 100));
  BN_set_negative(diff.get(), 0);
  EXPECT_GT(BN_cmp(diff.get(), diff_bound.get()), 0) << "|p - q| <= 2^(bits/2 - 100)";

  // lambda = lcm(p - 1, q - 1)
  BignumPtr p1 = number(), q1 = number(), gcd = number(), lambda = number();
  ASSERT_TRUE(BN_sub(p1.get(), key.p.get(), BN_value_one()) &&
              BN_sub(q1.get(), key.q.get(), BN_value_one()) &&
              BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) &&
              BN_mul(lambda.get(), p1.get(), q1.get(), ctx.get()) &&
              BN_div(lambda.get(), nullptr, lambda.get(), gcd.get(), ctx.get()));
  BignumPtr ed = number(), d_floor = number();
  ASSERT_TRUE(BN_mod_mul(ed.get(), key.e.get(), key.d.get(), lambda.get(), ctx.get()));
  EXPECT_TRUE(BN_is_one(ed.get())) << "e * d != 1 mod lcm(p - 1, q - 1)";
  EXPECT_LT(BN_cmp(key.d.get(), lambda.get()), 0) << "d >= lcm(p - 1, q - 1)";
  ASSERT_TRUE(BN_set_bit(d_floor.get(), half));
  EXPECT_GT(BN_cmp(key.d.get(), d_floor.get()), 0) << "d <= 2^(bits/2)";

  BignumPtr expected = number();
  ASSERT_TRUE(BN_mod(expected.get(), key.d.get(), p1.get(), ctx.get()));
  EXPECT_EQ(BN_cmp(expected.get(), key.dp.get()), 0) << "dP != d mod (p - 1)";
  ASSERT_TRUE(BN_mod(expected.get(), key.d.get(), q1.get(), ctx.get()));
  EXPECT_EQ(BN_cmp(expected.get(), key.dq.get()), 0) << "dQ != d mod (q - 1)";
  ASSERT_TRUE(BN_mod_mul(expected.get(), key.qinv.get(), key.q.get(), key.p.get(), ctx.get()));
  EXPECT_TRUE(BN_is_one(expected.get())) << "qInv * q != 1 mod p";
  EXPECT_LT(BN_cmp(key.qinv.get(), key.p.get()), 0);

  // OpenSSL's own checks of the whole key, including a pairwise test.
  auto pkey = ToEvpPkey(key);
  ASSERT_TRUE(pkey.ok()) << pkey.error().message;
  EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
  ASSERT_TRUE(check);
  EXPECT_EQ(EVP_PKEY_private_check(check.get()), 1);
  EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);
}

TEST(GenerateRsaKeyTest, KeysHaveEveryProperty) {
  // Properties that do not depend on the size are checked on small keys too,
  // which are quick; the program's size once.
  for (int bits : {1024, 1024, 1024, 2048, 3072, 4096}) {
    SCOPED_TRACE(bits);
    auto key = GenerateKey(bits);
    ASSERT_TRUE(key.ok()) << key.error().message;
    ExpectValidKey(*key, bits);
  }
}

TEST(GenerateRsaKeyTest, KeysDiffer) {
  auto a = GenerateKey(1024);
  auto b = GenerateKey(1024);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(BN_cmp(a->n.get(), b->n.get()), 0);
  EXPECT_NE(BN_cmp(a->p.get(), b->p.get()), 0);
  EXPECT_NE(BN_cmp(a->p.get(), b->q.get()), 0);
}

TEST(GenerateRsaKeyTest, RejectsUnsupportedSizes) {
  struct Row {
    const char* name;
    int bits;
  };
  const Row rows[] = {
      {"below 1024 bits: primes too small for the search", 1022},
      {"odd: the two primes would differ in size", 2049},
      {"zero", 0},
      {"negative", -4096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto key = GenerateKey(row.bits);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message, "rsa: unsupported key size " + std::to_string(row.bits));
  }
}

// A minimal DER encoder for the PKCS #1 RSAPrivateKey, enough to hand a key
// to the openssl command.
void AppendLength(std::vector<uint8_t>& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  std::vector<uint8_t> octets;
  for (; length > 0; length >>= 8) octets.insert(octets.begin(), static_cast<uint8_t>(length));
  out.push_back(static_cast<uint8_t>(0x80 | octets.size()));
  out.insert(out.end(), octets.begin(), octets.end());
}

void AppendInteger(std::vector<uint8_t>& out, const BIGNUM* value) {
  std::vector<uint8_t> content = BignumBytes(value);
  if (content.empty() || content[0] & 0x80) content.insert(content.begin(), 0);
  out.push_back(0x02);
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

std::vector<uint8_t> RsaPrivateKeyDer(const PrivateKey& key) {
  std::vector<uint8_t> body;
  BignumPtr version(BN_new());
  AppendInteger(body, version.get());
  for (const BIGNUM* field : {key.n.get(), key.e.get(), key.d.get(), key.p.get(), key.q.get(), key.dp.get(),
                              key.dq.get(), key.qinv.get()}) {
    AppendInteger(body, field);
  }
  std::vector<uint8_t> der = {0x30};
  AppendLength(der, body.size());
  der.insert(der.end(), body.begin(), body.end());
  return der;
}

TEST(GenerateRsaKeyTest, OpensslCommandAcceptsTheKey) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  auto key = GenerateKey(4096);
  ASSERT_TRUE(key.ok()) << key.error().message;
  const std::vector<uint8_t> der = RsaPrivateKeyDer(*key);

  char dir_template[] = "/tmp/keygen_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string path = dir + "/key.der";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }
  const std::string command = "openssl rsa -inform DER -in " + path + " -check -noout 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  std::remove(path.c_str());
  std::remove(dir.c_str());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "RSA key ok\n");
}

}  // namespace
}  // namespace pki::rsa
