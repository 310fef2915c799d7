// The search for the two RSA primes: a sieve over a window of odd candidates
// that walks up from a random start, one Miller-Rabin round to base 2 on each
// survivor, and a full Miller-Rabin confirmation of the two primes kept. Two
// threads share one search; the first two primes found by either win.
//
// The base-2 round only screens: on processors with AVX-512 IFMA it runs on
// this program's own exponentiation (two candidates per pass), elsewhere on
// OpenSSL's. The confirmation always runs on OpenSSL's, so a fault in the
// fast path could only cost time, never let a composite through.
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

  PrimeSearchStats& operator+=(const PrimeSearchStats& other);
};

// The odd primes below kSieveBound in ascending order (82024 of them). Built
// on first use, once per process, and kept until exit.
std::span<const uint32_t> SievePrimes();

// The odd primes below another bound (from 2^16 to 2^24), for benchmarks
// that compare bounds; each table is built once and kept until exit.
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
void SieveWindow(std::span<const uint32_t> remainders, std::span<uint8_t> excluded,
                 std::span<const uint32_t> primes = SievePrimes());

// Which exponentiation the base-2 screening uses.
enum class ScreenPath {
  kOpenSsl,  // BN_mod_exp_mont_consttime, on every processor
  kIfma,     // the AVX-512 IFMA exponentiation, for candidates of 1537 to 2048 bits
};

// kIfma where the processor and the system support it, else kOpenSsl.
ScreenPath DefaultScreenPath();
const char* ScreenPathName(ScreenPath path);

// Miller-Rabin rounds on one odd number above 3 at a time, with the number
// treated as secret: constant-time exponentiation in a Montgomery context of
// its own. One tester per thread; it owns its BN_CTX.
class PrimeTester {
 public:
  // A tester whose screening takes `path`; kIfma falls back to kOpenSsl
  // where the processor lacks it.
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
  // them).
  ScreenPath screen_path = DefaultScreenPath();
  uint32_t sieve_bound = kSieveBound;
};

inline constexpr const char* kPrimeSearchCancelled = "rsa: prime search cancelled";

// Returns two different primes p and q of `bits` bits each (bits >= 512),
// each with its top two bits set, neither 1 mod kPublicExponent, and
// |p - q| > 2^(bits - 100). Candidates come from the secure random source.
// Searches on two threads that share one search, then confirms both primes
// in parallel with ConfirmRounds(bits) rounds each. Every thread started has
// ended when this returns, on every way out. On failure returns the first
// error's text.
base::Result<std::pair<SecretBignumPtr, SecretBignumPtr>> FindPrimePair(
    int bits, const PrimeSearchOptions& options = {});

}  // namespace pki::rsa

#endif  // PEMWRIGHT_PKI_RSA_PRIME_SEARCH_H_
