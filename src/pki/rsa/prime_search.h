// The search for the two RSA primes. Each candidate is drawn afresh: a
// random unit modulo the product M of the small primes, so free of them by
// construction, plus a random multiple of M; a trial division without early
// exit by the primes up to kTrialBound, then one Miller-Rabin round to base 2
// on each survivor, and a full Miller-Rabin confirmation of the two primes
// kept. Two threads share one search; the first two primes found by either
// win.
//
// Nothing that runs for a candidate branches on its value or indexes memory
// by it, except for its verdicts: whether the trial division rejected it,
// whether it passed the base-2 round, and what every Miller-Rabin round
// shows of the number it tests, which is inherent to the method: s, the
// number of trailing zero bits of w - 1 (the round's first step finds it and
// the squarings that follow are counted by it), and for a number that passes,
// the squaring at which the round met -1. OpenSSL's own rounds show as much.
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

// The public exponent; a prime p with p = 1 mod kPublicExponent is skipped so
// that e has an inverse modulo p - 1.
inline constexpr uint32_t kPublicExponent = 65537;
// The trial division divides each candidate by every odd prime below this
// bound.
inline constexpr uint32_t kTrialBound = uint32_t{1} << 18;

// Which exponentiation the base-2 screening uses.
enum class ScreenPath {
  kOpenSsl,  // BN_mod_exp_mont_consttime, on every processor
  kIfma,     // the AVX-512 IFMA exponentiation, for candidates of 1537 to 2048 bits
};

// The IFMA path where the processor supports IFMA and that screen passes its
// known-answer test (run on first use, once per process), else OpenSSL's.
ScreenPath DefaultScreenPath();

// A base-2 screen: sets passed[i] to whether w[i] is a strong probable prime
// to base 2, for one or two odd numbers above 3 of one bit length
// (w.size() == passed.size()). Returns an error when it cannot run.
using Base2Screen = std::function<base::Status(std::span<const BIGNUM* const> w, std::span<bool> passed)>;

// Counters of prime searches, for benchmarks. Each search thread counts into
// its own copy; the copies are added into the caller's once the threads have
// ended, so keeping them costs nothing measurable.
struct PrimeSearchStats {
  uint64_t starts = 0;           // primes sought: random units k drawn
  uint64_t candidates = 0;       // candidates drawn and trial-divided
  uint64_t screened = 0;         // survivors of the trial division given the base-2 round
  uint64_t probable_primes = 0;  // survivors that passed it
  uint64_t confirm_rounds = 0;   // rounds with random bases on the primes kept
  uint64_t fallbacks = 0;        // searches that went on with the fallback screen

  PrimeSearchStats& operator+=(const PrimeSearchStats& other);
};

struct PrimeSearchOptions {
  // Polled by every search thread before each candidate; once it returns
  // true the search ends with kPrimeSearchCancelled. May be empty.
  std::function<bool()> cancelled;
  // Counters of this search are added here when it is not null.
  PrimeSearchStats* stats = nullptr;
  // The screening's exponentiation and the trial division's bound
  // (benchmarks compare them). The bound must lie in [2^16 + 2, 2^24].
  ScreenPath screen_path = DefaultScreenPath();
  uint32_t trial_bound = kTrialBound;
  // Test seams: when set, `screen` takes the place of the screen on
  // `screen_path`, and `fallback_screen` that of OpenSSL's screen, which the
  // search falls back on. Either gets one or two numbers per call, from both
  // search threads at once.
  Base2Screen screen;
  Base2Screen fallback_screen;
};

inline constexpr const char* kPrimeSearchCancelled = "rsa: prime search cancelled";
inline constexpr const char* kNoPrimeFound = "rsa: prime search gave up after too many candidates";
inline constexpr const char* kScreenPassedComposite = "rsa: prime search screen passed a composite number";
inline constexpr const char* kTrialBoundOutOfRange = "rsa: trial division bound out of range";

// Returns two different primes p and q of `bits` bits each (512 <= bits <=
// kMaxPrimeBits), each with its top two bits set, neither 1 mod
// kPublicExponent, and |p - q| > 2^(bits - 100). Candidates come from the
// secure random source. Searches on two threads that share one search, then
// confirms both primes in parallel. Every thread started has ended when this
// returns, on every way out. On failure returns the first error's text.
//
// The search goes on with the fallback screen (OpenSSL's) once no prime has
// turned up among far more candidates than a correct screen ever needs, or
// once the confirmation has found a number that the screen passed composite.
// It fails with kNoPrimeFound when that screen finds none either, and with
// kScreenPassedComposite when it passes a composite too.
inline constexpr int kMaxPrimeBits = 16384;
base::Result<std::pair<SecretBignumPtr, SecretBignumPtr>> FindPrimePair(
    int bits, const PrimeSearchOptions& options = {});

}  // namespace pki::rsa

#endif  // PEMWRIGHT_PKI_RSA_PRIME_SEARCH_H_
