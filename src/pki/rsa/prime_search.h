// The search for the two RSA primes: a sieve over a window of odd candidates
// that walks up from a random start, one Miller-Rabin round to base 2 on each
// survivor, and a full Miller-Rabin confirmation of the two primes kept. Two
// threads share one search; the first two primes found by either win.
//
// The base-2 round only screens: on processors with AVX-512 IFMA it runs on
// this program's own exponentiation (two candidates per pass), elsewhere on
// OpenSSL's. The confirmation always runs on OpenSSL's, so a fault in the
// fast path could never let a composite through; and it cannot make the
// search run forever either: the IFMA screen must pass a known-answer test
// before it is used, and a search that finds no prime where one was due, or
// whose screen passes a composite, goes on with OpenSSL's screen and in the
// end fails with an error.
#ifndef PEMWRIGHT_PKI_RSA_PRIME_SEARCH_H_
#define PEMWRIGHT_PKI_RSA_PRIME_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "base/error.h"
#include "pki/rsa/ossl.h"

namespace pki::rsa {

// The sieve divides by every odd prime below this bound.
inline constexpr uint32_t kSieveBound = uint32_t{1} << 20;
// Odd candidates per sieve window: candidate i of a window is start + 2i.
inline constexpr uint32_t kSieveWindow = 4096;
// The public exponent; a prime p with p = 1 mod kPublicExponent is skipped so
// that e has an inverse modulo p - 1.
inline constexpr uint32_t kPublicExponent = 65537;

// Counters of prime searches, for benchmarks. Each search thread counts into
// its own copy; the copies are added into the caller's once the threads have
// ended, so keeping them costs nothing measurable.
struct PrimeSearchStats {
  uint64_t starts = 0;           // random starting points drawn
  uint64_t windows = 0;          // sieve windows built
  uint64_t screened = 0;         // sieve survivors given the base-2 round
  uint64_t probable_primes = 0;  // survivors that passed it
  uint64_t confirm_rounds = 0;   // rounds with random bases on the primes kept
  uint64_t fallbacks = 0;        // searches that went on with the fallback screen

  PrimeSearchStats& operator+=(const PrimeSearchStats& other);
};

// The odd primes below kSieveBound in ascending order (82024 of them). Built
// on first use, once per process, and kept until exit.
std::span<const uint32_t> SievePrimes();

// The bounds the sieve takes: every table holds kPublicExponent, whose
// remainder the sieve needs.
inline constexpr uint32_t kMinSieveBound = kPublicExponent + 1;
inline constexpr uint32_t kMaxSieveBound = uint32_t{1} << 24;

// The odd primes below another bound, for benchmarks that compare bounds;
// each table is built once and kept until exit. A bound outside
// [kMinSieveBound, kMaxSieveBound] is taken as the nearer end of that range.
std::span<const uint32_t> SievePrimes(uint32_t bound);

// Writes `x` mod primes[i] into remainders[i]; `remainders` has one entry
// per prime of the table. `x` is not negative.
void ComputeRemainders(const BIGNUM* x, std::span<uint32_t> remainders,
                       std::span<const uint32_t> primes = SievePrimes());

// Adds `delta` to the number whose remainders these are.
void AdvanceRemainders(std::span<uint32_t> remainders, uint32_t delta,
                       std::span<const uint32_t> primes = SievePrimes());

// For the odd number s whose remainders are given, sets excluded[i] to 1 when
// s + 2i has a prime of the table as a factor or is 1 mod kPublicExponent,
// and to 0 otherwise. Assumes s + 2i is larger than every prime of the table.
// The table must hold kPublicExponent (every table of SievePrimes does); the
// process aborts on one that does not.
void SieveWindow(std::span<const uint32_t> remainders, std::span<uint8_t> excluded,
                 std::span<const uint32_t> primes = SievePrimes());

// Which exponentiation the base-2 screening uses.
enum class ScreenPath {
  kOpenSsl,  // BN_mod_exp_mont_consttime, on every processor
  kIfma,     // the AVX-512 IFMA exponentiation, for candidates of 1537 to 2048 bits
};

// A base-2 screen: sets passed[i] to whether w[i] is a strong probable prime
// to base 2, for one or two odd numbers above 3 of one bit length
// (w.size() == passed.size()). Returns an error when it cannot run.
using Base2Screen =
    std::function<base::Status(std::span<const BIGNUM* const> w, std::span<bool> passed)>;

// The known-answer test of a base-2 screen: a 2048-bit prime, a 2048-bit
// strong pseudoprime to base 2 and another 2048-bit composite, every one of
// them alone and in both places of a pair. True when the screen returns every
// verdict right.
bool ScreenPassesSelfTest(const Base2Screen& screen);

// kIfma when the processor supports IFMA and `ifma_screen` passes the
// known-answer test, else kOpenSsl.
ScreenPath ChooseScreenPath(bool ifma_supported, const Base2Screen& ifma_screen);

// ChooseScreenPath for this processor and the IFMA screen: the known-answer
// test runs on first use, once per process.
ScreenPath DefaultScreenPath();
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

struct PrimeSearchOptions {
  // Polled by every search thread before each candidate; once it returns
  // true the search ends with kPrimeSearchCancelled. May be empty.
  std::function<bool()> cancelled;
  // Counters of this search are added here when it is not null.
  PrimeSearchStats* stats = nullptr;
  // The screening's exponentiation and the sieve's bound (benchmarks compare
  // them). The bound must lie in [kMinSieveBound, kMaxSieveBound].
  ScreenPath screen_path = DefaultScreenPath();
  uint32_t sieve_bound = kSieveBound;
  // Test seams: when set, `screen` takes the place of the screen on
  // `screen_path`, and `fallback_screen` that of OpenSSL's screen, which the
  // search falls back on. Either gets one or two numbers per call, from both
  // search threads at once.
  Base2Screen screen;
  Base2Screen fallback_screen;
};

// The bounds on the candidates screened for one prime, by both threads
// together. Some 0.028 * bits survivors of the sieve are screened per prime
// on average (58 for 2048 bits), and the count is all but geometric: a
// correct screen needs more than FallbackBound(bits), 70 times as many, with
// a chance near e^-70. Past that bound the search goes on with the fallback
// screen; past FailureBound(bits) it fails with kNoPrimeFound.
constexpr uint64_t FallbackBound(int bits) { return 2 * static_cast<uint64_t>(bits); }
constexpr uint64_t FailureBound(int bits) { return 8 * static_cast<uint64_t>(bits); }

inline constexpr const char* kPrimeSearchCancelled = "rsa: prime search cancelled";
inline constexpr const char* kNoPrimeFound = "rsa: prime search gave up after too many candidates";
inline constexpr const char* kScreenPassedComposite =
    "rsa: prime search screen passed a composite number";
inline constexpr const char* kSieveBoundOutOfRange = "rsa: sieve bound out of range";

// Returns two different primes p and q of `bits` bits each (bits >= 512),
// each with its top two bits set, neither 1 mod kPublicExponent, and
// |p - q| > 2^(bits - 100). Candidates come from the secure random source.
// Searches on two threads that share one search, then confirms both primes
// in parallel with ConfirmRounds(bits) rounds each. Every thread started has
// ended when this returns, on every way out. On failure returns the first
// error's text.
//
// The search goes on with the fallback screen (OpenSSL's) once no prime has
// turned up among FallbackBound(bits) candidates, or once the confirmation
// has found a number that the screen passed composite. It fails with
// kNoPrimeFound past FailureBound(bits) candidates without a prime, and with
// kScreenPassedComposite when the fallback screen passes a composite too.
base::Result<std::pair<SecretBignumPtr, SecretBignumPtr>> FindPrimePair(
    int bits, const PrimeSearchOptions& options = {});

}  // namespace pki::rsa

#endif  // PEMWRIGHT_PKI_RSA_PRIME_SEARCH_H_
