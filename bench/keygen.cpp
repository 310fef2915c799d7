// Generates N RSA keys in this process and prints the wall time per key, the
// time of the consistency check that every new key gets before it is used,
// and the prime search's counters next to what theory predicts for them,
// once per screening path this processor runs (AVX-512 IFMA where it has it
// and its known-answer test passes, and OpenSSL). With `trial`, instead
// compares trial-division bounds from 2^17 to 2^24 on the program's own path:
// the cost of the trial division of one candidate, then whole keys; and, for
// the other design of a constant-time search (fresh random odd candidates,
// each divided in full by the small primes), the cost of dividing one such
// candidate by the same primes.
//
//   bench_keygen [N=20] [BITS=4096] [trial]

#include "pki/rsa/keygen.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pki/rsa/ifma_modexp_internal.h"
#include "pki/rsa/key_check.h"
#include "pki/rsa/ossl.h"
#include "pki/rsa/prime_search_internal.h"
#include "pki/rsa/secure_heap.h"

namespace {

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  // Nearest rank.
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

int Log2(uint32_t bound) { return 31 - __builtin_clz(bound); }

// Generates `count` keys with the screening on `path` and the trial-division
// bound `bound`, and prints the figures. Returns the median time per key in ms,
// or a negative number after a failure.
double RunPath(pki::rsa::ScreenPath path, uint32_t bound, int count, int bits) {
  const auto primes = pki::rsa::SmallPrimes(bound);
  std::vector<double> times_ms, check_ms;
  pki::rsa::PrimeSearchStats total;
  for (int i = 0; i < count; ++i) {
    pki::rsa::PrimeSearchStats stats;
    const auto start = std::chrono::steady_clock::now();
    pki::rsa::PrimeSearchOptions options;
    options.stats = &stats;
    options.screen_path = path;
    options.trial_bound = bound;
    auto key = pki::rsa::GenerateKey(bits, options);
    const auto end = std::chrono::steady_clock::now();
    if (!key.ok()) {
      std::fprintf(stderr, "key %d: %s\n", i, key.error().message.c_str());
      return -1;
    }
    times_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    total += stats;

    const auto check_start = std::chrono::steady_clock::now();
    const base::Status inconsistent = pki::rsa::CheckKeyPair(*key);
    check_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - check_start).count());
    if (!inconsistent.ok()) {
      std::fprintf(stderr, "key %d: %s\n", i, inconsistent.error().message.c_str());
      return -1;
    }
  }

  std::printf("wall time per key: median %.1f ms, min %.1f ms, p90 %.1f ms, max %.1f ms\n",
              Percentile(times_ms, 0.5), Percentile(times_ms, 0.0), Percentile(times_ms, 0.9),
              Percentile(times_ms, 1.0));
  std::printf("key check (CheckKeyPair, one thread): median %.2f ms, min %.2f ms, p90 %.2f ms, max %.2f ms\n",
              Percentile(check_ms, 0.5), Percentile(check_ms, 0.0), Percentile(check_ms, 0.9),
              Percentile(check_ms, 1.0));
  std::printf("searches that fell back to the OpenSSL screen: %llu\n",
              static_cast<unsigned long long>(total.fallbacks));

  // Survivors screened per prime. A prime p of k bits turns up among the odd
  // numbers with density 2 / (k ln 2) (prime number theorem); the trial
  // division keeps the fraction prod_{3 <= p < B} (1 - 1/p) of them and every
  // prime (bar the 1/65536 of primes that are 1 mod e, which one extra
  // excluded class mod e matches). So about (k ln 2 / 2) * prod(1 - 1/p)
  // survivors per prime; Mertens' theorem puts the product at
  // 2 e^-gamma / ln B. The candidates drawn per prime are units modulo the
  // odd primes up to B1 by construction: (k ln 2 / 2) * prod_{p <= B1}(1 - 1/p).
  const int k = bits / 2;
  double product = 1.0;
  for (uint32_t p : primes) product *= 1.0 - 1.0 / p;
  const double gamma = 0.5772156649015329;
  const double mertens = 2.0 * std::exp(-gamma) / std::log(static_cast<double>(bound));
  const double half_k_ln2 = k * std::log(2.0) / 2.0;
  const double primes_found = static_cast<double>(total.probable_primes);
  std::printf("trial-division survivors screened per prime: measured %.1f (%llu screened, %llu primes)\n",
              static_cast<double>(total.screened) / primes_found,
              static_cast<unsigned long long>(total.screened),
              static_cast<unsigned long long>(total.probable_primes));
  std::printf(
      "  expected %.1f = (k ln 2 / 2) * prod_{3<=p<2^%d}(1 - 1/p) = %.1f * %.5f;"
      " Mertens' estimate 2 e^-gamma / ln 2^%d = %.5f gives %.1f\n",
      half_k_ln2 * product, Log2(bound), half_k_ln2, product, Log2(bound), mertens, half_k_ln2 * mertens);
  std::printf(
      "Miller-Rabin rounds per key: %.1f (base-2 screening %.1f, confirmation %.1f);"
      " expected about %.1f\n",
      static_cast<double>(total.screened + total.confirm_rounds) / count,
      static_cast<double>(total.screened) / count, static_cast<double>(total.confirm_rounds) / count,
      2 * half_k_ln2 * product + 2 * pki::rsa::ConfirmRounds(k));
  const auto layout = pki::rsa::CandidateLayoutFor(k, bound);
  double unit_product = 1.0;
  for (uint32_t p : primes) {
    if (p > layout.largest_unit_prime) break;
    unit_product *= 1.0 - 1.0 / p;
  }
  std::printf(
      "candidates drawn per prime: measured %.1f, expected %.1f (units modulo the odd primes up to %u)\n",
      static_cast<double>(total.candidates) / primes_found, half_k_ln2 * unit_product,
      layout.largest_unit_prime);
  std::printf("primes sought per key: %.2f\n", static_cast<double>(total.starts) / count);
  return Percentile(times_ms, 0.5);
}

// The cost in ms (median of 20) of the trial division of one candidate of
// the program's search: one k and 1000 candidates, per candidate; and of
// dividing one fresh 2048-bit number by every prime of the table, which a
// search on fresh random odd numbers would do for each of them.
std::pair<double, double> TrialCost(uint32_t bound, int bits) {
  const size_t kCandidates = 1000;
  std::vector<double> per_candidate_ms, full_ms;
  const auto primes = pki::rsa::SmallPrimes(bound);
  std::vector<uint32_t> remainders(primes.size());
  std::vector<uint64_t> x(static_cast<size_t>(bits / 2) / 64);
  for (int i = 0; i < 20; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    auto draws = pki::rsa::DrawCandidates(bits / 2, kCandidates, bound);
    if (!draws.ok()) return {-1, -1};
    per_candidate_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count() /
        kCandidates);
    for (uint64_t& word : x)
      word = (static_cast<uint64_t>(std::rand()) << 32) ^ static_cast<uint64_t>(std::rand());
    const auto full_begin = std::chrono::steady_clock::now();
    pki::rsa::ComputeRemainders(x, remainders, bound);
    full_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - full_begin).count());
  }
  return {Percentile(per_candidate_ms, 0.5), Percentile(full_ms, 0.5)};
}

int CompareTrialBounds(int count, int bits) {
  const pki::rsa::ScreenPath path = pki::rsa::DefaultScreenPath();
  std::vector<std::pair<uint32_t, double>> medians;
  for (int log2 = 17; log2 <= 24; ++log2) {
    const uint32_t bound = uint32_t{1} << log2;
    const auto table_start = std::chrono::steady_clock::now();
    const size_t table_size = pki::rsa::SmallPrimes(bound).size();
    pki::rsa::CandidateLayoutFor(bits / 2, bound);
    const double table_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - table_start).count();
    const auto [per_candidate, full] = TrialCost(bound, bits);
    std::printf(
        "\n== trial-division bound 2^%d%s, %s path: %zu primes, tables built in %.1f ms;"
        " trial division per candidate %.4f ms; one fresh %d-bit number divided in full %.3f ms ==\n",
        log2, bound == pki::rsa::kTrialBound ? " (the program's)" : "", pki::rsa::ScreenPathName(path),
        table_size, table_ms, per_candidate, bits / 2, full);
    const double median = RunPath(path, bound, count, bits);
    if (median < 0) return 1;
    medians.emplace_back(bound, median);
  }
  std::printf("\nmedian wall time per key by trial-division bound:");
  for (const auto& [bound, median] : medians) std::printf("  2^%d: %.1f ms", Log2(bound), median);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20;
  const int bits = argc > 2 ? std::atoi(argv[2]) : 4096;
  const bool trial = argc > 3 && std::string(argv[3]) == "trial";
  if (count < 1 || bits < 1024 || (argc > 3 && !trial) || argc > 4) {
    std::fprintf(stderr, "usage: bench_keygen [N >= 1] [BITS >= 1024] [trial]\n");
    return 2;
  }
  std::printf("keys: %d x %d bits, cores: %u, load average before: %s\n", count, bits,
              std::thread::hardware_concurrency(), LoadAverage().c_str());
  // As in the program: the secret numbers in OpenSSL's secure heap.
  pki::rsa::SetUpSecureHeap();

  const auto table_start = std::chrono::steady_clock::now();
  const auto primes = pki::rsa::SmallPrimes();
  pki::rsa::CandidateLayoutFor(bits / 2);
  const double table_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - table_start).count();
  std::printf("trial-division tables: %zu odd primes below 2^%d, built in %.2f ms\n", primes.size(),
              Log2(pki::rsa::kTrialBound), table_ms);
  if (trial) {
    const int status = CompareTrialBounds(count, bits);
    std::printf("load average after: %s\n", LoadAverage().c_str());
    return status;
  }

  const std::vector<pki::rsa::ScreenPath> paths =
      pki::rsa::DefaultScreenPath() == pki::rsa::ScreenPath::kIfma
          ? std::vector<pki::rsa::ScreenPath>{pki::rsa::ScreenPath::kIfma, pki::rsa::ScreenPath::kOpenSsl}
          : std::vector<pki::rsa::ScreenPath>{pki::rsa::ScreenPath::kOpenSsl};
  if (paths.size() == 1) {
    std::printf(pki::rsa::IfmaSupported()
                    ? "the IFMA screen failed its known-answer test: OpenSSL path only\n"
                    : "this processor has no AVX-512 IFMA: OpenSSL path only\n");
  }
  for (pki::rsa::ScreenPath path : paths) {
    std::printf("\n== base-2 screening on the %s path%s ==\n", pki::rsa::ScreenPathName(path),
                path == pki::rsa::DefaultScreenPath() ? " (the program's choice here)" : "");
    if (RunPath(path, pki::rsa::kTrialBound, count, bits) < 0) return 1;
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}
