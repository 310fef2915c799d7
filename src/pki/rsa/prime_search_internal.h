// The parts of the prime search that only its tests and benchmarks reach:
// the trial division's tables, the candidates' layout, the screens' self-test
// and the Miller-Rabin tester.
#ifndef PEMWRIGHT_PKI_RSA_PRIME_SEARCH_INTERNAL_H_
#define PEMWRIGHT_PKI_RSA_PRIME_SEARCH_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "pki/rsa/ossl.h"
#include "pki/rsa/prime_search.h"

namespace pki::rsa {

// The bounds the trial division takes: every table holds kPublicExponent,
// whose class 1 mod e it excludes too.
inline constexpr uint32_t kMinTrialBound = kPublicExponent + 1;
inline constexpr uint32_t kMaxTrialBound = uint32_t{1} << 24;

// The odd primes below `bound` in ascending order (22999 of them below
// kTrialBound). Each table is built once and kept until exit. A bound outside
// [kMinTrialBound, kMaxTrialBound] is taken as the nearer end of that range.
std::span<const uint32_t> SmallPrimes(uint32_t bound = kTrialBound);

// remainders[i] = x mod SmallPrimes(bound)[i], for x as 64-bit words, least
// significant first; with multiplications only, whatever the value.
void ComputeRemainders(std::span<const uint64_t> x, std::span<uint32_t> remainders,
                       uint32_t bound = kTrialBound);

// How the candidates for primes of `bits` bits are laid out: each is
// base + t * m + k with t in [0, range) and k a unit modulo m, where m is
// 2^j times the odd primes up to `largest_unit_prime`.
struct CandidateLayout {
  std::vector<uint64_t> m;     // 64-bit words, least significant first
  std::vector<uint64_t> base;  // likewise
  uint64_t range;
  uint32_t largest_unit_prime;
};
CandidateLayout CandidateLayoutFor(int bits, uint32_t bound = kTrialBound);

// `count` candidates drawn for one prime of `bits` bits (one k, fresh t
// each), with the trial division's verdict on each.
struct CandidateDraw {
  BignumPtr number;
  bool passed_trial_division;
};
base::Result<std::vector<CandidateDraw>> DrawCandidates(int bits, size_t count, uint32_t bound = kTrialBound);

// The known-answer test of a base-2 screen: 2048-bit primes (one with
// p - 1 = 2^64 * odd, one = 3 mod 8, for which 2^d is already -1), 1000003
// (= 3 mod 8 as well), a 2048-bit strong pseudoprime to base 2 and another
// 2048-bit composite, every one of them alone and in both places of a pair.
// True when the screen returns every verdict right.
bool ScreenPassesSelfTest(const Base2Screen& screen);

// kIfma when the processor supports IFMA and `ifma_screen` passes the
// known-answer test, else kOpenSsl.
ScreenPath ChooseScreenPath(bool ifma_supported, const Base2Screen& ifma_screen);
const char* ScreenPathName(ScreenPath path);

// Miller-Rabin rounds on one odd number above 3 at a time, with the number
// treated as secret: constant-time exponentiation in a Montgomery context of
// its own. One tester per thread; it owns its BN_CTX.
class PrimeTester {
 public:
  // A tester whose screening takes `path`; kIfma falls back to kOpenSsl
  // where DefaultScreenPath() is not kIfma.
  static base::Result<PrimeTester> Create(ScreenPath path = DefaultScreenPath());

  ScreenPath path() const { return path_; }

  // How many candidates of `bits` bits one call of the two-number
  // ScreenBase2 should get: 2 where they share one pass, else 1.
  int ScreenWidth(int bits) const;

  // One round to base 2. Returns whether `w` is a strong probable prime to
  // base 2.
  base::Result<bool> ScreenBase2(const BIGNUM* w);

  // The same for one or two numbers (w.size() == passed.size()): passed[i]
  // tells whether w[i] is a strong probable prime to base 2.
  base::Status ScreenBase2(std::span<const BIGNUM* const> w, std::span<bool> passed);

  // `rounds` rounds with bases drawn uniformly from [2, w - 2] by the secure
  // random source. Returns false as soon as one round proves `w` composite.
  base::Result<bool> Confirm(const BIGNUM* w, int rounds);

 private:
  PrimeTester() = default;
  // Sets up the context for `w`: Montgomery form, w - 1 = d * 2^s.
  base::Status Prepare(const BIGNUM* w);
  // One round with `base` (in [2, w - 2]) on the number Prepare took.
  base::Result<bool> Round(const BIGNUM* base);

  ScreenPath path_ = ScreenPath::kOpenSsl;
  BnCtxPtr ctx_;
  BnMontCtxPtr mont_;
  BignumPtr two_;
  SecretBignumPtr w_, w_minus_1_, d_, y_, one_mont_, minus_one_mont_;
  int s_ = 0;
};

// Rounds with random bases that the confirmation gives a prime of `bits`
// bits: enough that the Damgard-Landrock-Pomerance bound puts the chance of
// keeping a composite below 2^-144 for 2048 bits, 2^-128 from 1536 bits,
// 2^-112 from 1024 bits and 2^-100 from 512 bits.
int ConfirmRounds(int bits);

// Whether |a - b| > 2^(bits - 100): primes of `bits` bits that lie closer
// than that would let n be factored from its square root.
base::Result<bool> FarApart(const BIGNUM* a, const BIGNUM* b, int bits);

// The bounds on the candidates screened for one prime, by both threads
// together. Some 0.031 * bits survivors of the trial division are screened
// per prime on average (64 for 2048 bits), and the count is all but
// geometric: a correct screen needs more than FallbackBound(bits), 64 times
// as many, with a chance near e^-64. Past that bound the search goes on with
// the fallback screen; past FailureBound(bits) it fails with kNoPrimeFound.
constexpr uint64_t FallbackBound(int bits) { return 2 * static_cast<uint64_t>(bits); }
constexpr uint64_t FailureBound(int bits) { return 8 * static_cast<uint64_t>(bits); }

}  // namespace pki::rsa

#endif  // PEMWRIGHT_PKI_RSA_PRIME_SEARCH_INTERNAL_H_
