// Generates N RSA keys in this process and prints the wall time per key, the
// time of the consistency check that every new key gets before it is used,
// and the prime search's counters next to what theory predicts for them,
// once per screening path this processor runs (AVX-512 IFMA where it has it
// and its known-answer test passes, and OpenSSL). With `sieve`, instead
// compares sieve bounds from 2^20 to 2^24 on the program's own path: the
// cost of sieving one start and whole keys.
//
//   bench_keygen [N=20] [BITS=4096] [sieve]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pki/rsa/ifma_modexp.h"
#include "pki/rsa/key_check.h"
#include "pki/rsa/keygen.h"
#include "pki/rsa/ossl.h"
#include "pki/rsa/prime_search.h"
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

// Generates `count` keys with the screening on `path` and the sieve bound
// `bound`, and prints the figures. Returns the median time per key in ms,
// or a negative number after a failure.
double RunPath(pki::rsa::ScreenPath path, uint32_t bound, int count, int bits) {
  const auto primes = pki::rsa::SievePrimes(bound);
  std::vector<double> times_ms, check_ms;
  pki::rsa::PrimeSearchStats total;
  for (int i = 0; i < count; ++i) {
    pki::rsa::PrimeSearchStats stats;
    const auto start = std::chrono::steady_clock::now();
    pki::rsa::PrimeSearchOptions options;
    options.stats = &stats;
    options.screen_path = path;
    options.sieve_bound = bound;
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
    if (inconsistent) {
      std::fprintf(stderr, "key %d: %s\n", i, inconsistent->message.c_str());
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
  // numbers with density 2 / (k ln 2) (prime number theorem); the sieve keeps
  // the fraction prod_{3 <= p < B} (1 - 1/p) of them and every prime (bar the
  // 1/65536 of primes that are 1 mod e, which one extra excluded class mod e
  // matches). So about (k ln 2 / 2) * prod(1 - 1/p) survivors per prime;
  // Mertens' theorem puts the product at 2 e^-gamma / ln B.
  const int k = bits / 2;
  double product = 1.0;
  for (uint32_t p : primes) product *= 1.0 - 1.0 / p;
  const double gamma = 0.5772156649015329;
  const double mertens = 2.0 * std::exp(-gamma) / std::log(static_cast<double>(bound));
  const double half_k_ln2 = k * std::log(2.0) / 2.0;
  const double primes_found = static_cast<double>(total.probable_primes);
  std::printf("sieve survivors screened per prime: measured %.1f (%llu screened, %llu primes)\n",
              static_cast<double>(total.screened) / primes_found,
              static_cast<unsigned long long>(total.screened),
              static_cast<unsigned long long>(total.probable_primes));
  std::printf("  expected %.1f = (k ln 2 / 2) * prod_{3<=p<2^%d}(1 - 1/p) = %.1f * %.5f;"
              " Mertens' estimate 2 e^-gamma / ln 2^%d = %.5f gives %.1f\n",
              half_k_ln2 * product, Log2(bound), half_k_ln2, product, Log2(bound), mertens,
              half_k_ln2 * mertens);
  std::printf(
      "Miller-Rabin rounds per key: %.1f (base-2 screening %.1f, confirmation %.1f);"
      " expected about %.1f\n",
      static_cast<double>(total.screened + total.confirm_rounds) / count,
      static_cast<double>(total.screened) / count,
      static_cast<double>(total.confirm_rounds) / count,
      2 * half_k_ln2 * product + 2 * pki::rsa::ConfirmRounds(k));
  std::printf("random starts per key: %.2f, sieve windows per key: %.2f\n",
              static_cast<double>(total.starts) / count, static_cast<double>(total.windows) / count);
  return Percentile(times_ms, 0.5);
}

// The cost of sieving one random start with the primes below `bound`:
// remainders, then one window. Median of 20, in ms.
double SieveCost(uint32_t bound, int bits) {
  const auto primes = pki::rsa::SievePrimes(bound);
  std::vector<uint32_t> remainders(primes.size());
  std::vector<uint8_t> excluded(pki::rsa::kSieveWindow);
  pki::rsa::BignumPtr start(BN_new());
  std::vector<double> times_ms;
  for (int i = 0; i < 20; ++i) {
    if (!BN_rand(start.get(), bits / 2, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD)) return -1;
    const auto begin = std::chrono::steady_clock::now();
    pki::rsa::ComputeRemainders(start.get(), remainders, primes);
    pki::rsa::SieveWindow(remainders, excluded, primes);
    times_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  }
  return Percentile(times_ms, 0.5);
}

int CompareSieveBounds(int count, int bits) {
  const pki::rsa::ScreenPath path = pki::rsa::DefaultScreenPath();
  std::vector<std::pair<uint32_t, double>> medians;
  for (int log2 = 20; log2 <= 24; ++log2) {
    const uint32_t bound = uint32_t{1} << log2;
    const auto table_start = std::chrono::steady_clock::now();
    const size_t table_size = pki::rsa::SievePrimes(bound).size();
    const double table_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - table_start).count();
    std::printf(
        "\n== sieve bound 2^%d%s, %s path: %zu primes, table built in %.1f ms,"
        " one start sieved in %.2f ms ==\n",
        log2, bound == pki::rsa::kSieveBound ? " (the program's)" : "",
        pki::rsa::ScreenPathName(path), table_size, table_ms, SieveCost(bound, bits));
    const double median = RunPath(path, bound, count, bits);
    if (median < 0) return 1;
    medians.emplace_back(bound, median);
  }
  std::printf("\nmedian wall time per key by sieve bound:");
  for (const auto& [bound, median] : medians) std::printf("  2^%d: %.1f ms", Log2(bound), median);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20;
  const int bits = argc > 2 ? std::atoi(argv[2]) : 4096;
  const bool sieve = argc > 3 && std::string(argv[3]) == "sieve";
  if (count < 1 || bits < 1024 || (argc > 3 && !sieve) || argc > 4) {
    std::fprintf(stderr, "usage: bench_keygen [N >= 1] [BITS >= 1024] [sieve]\n");
    return 2;
  }
  std::printf("keys: %d x %d bits, cores: %u, load average before: %s\n", count, bits,
              std::thread::hardware_concurrency(), LoadAverage().c_str());
  // As in the program: the secret numbers in OpenSSL's secure heap.
  pki::rsa::SetUpSecureHeap();

  const auto table_start = std::chrono::steady_clock::now();
  const auto primes = pki::rsa::SievePrimes();
  const double table_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - table_start).count();
  std::printf("sieve table: %zu odd primes below 2^%d, built in %.2f ms\n", primes.size(),
              Log2(pki::rsa::kSieveBound), table_ms);
  if (sieve) {
    const int status = CompareSieveBounds(count, bits);
    std::printf("load average after: %s\n", LoadAverage().c_str());
    return status;
  }

  const std::vector<pki::rsa::ScreenPath> paths =
      pki::rsa::DefaultScreenPath() == pki::rsa::ScreenPath::kIfma
          ? std::vector<pki::rsa::ScreenPath>{pki::rsa::ScreenPath::kIfma,
                                              pki::rsa::ScreenPath::kOpenSsl}
          : std::vector<pki::rsa::ScreenPath>{pki::rsa::ScreenPath::kOpenSsl};
  if (paths.size() == 1) {
    std::printf(pki::rsa::IfmaSupported() ? "the IFMA screen failed its known-answer test: OpenSSL path only\n"
                                          : "this processor has no AVX-512 IFMA: OpenSSL path only\n");
  }
  for (pki::rsa::ScreenPath path : paths) {
    std::printf("\n== base-2 screening on the %s path%s ==\n", pki::rsa::ScreenPathName(path),
                path == pki::rsa::DefaultScreenPath() ? " (the program's choice here)" : "");
    if (RunPath(path, pki::rsa::kSieveBound, count, bits) < 0) return 1;
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}
