// Times one Miller-Rabin round to base 2 on random odd 2048-bit numbers (the
// prime search's screening step) three ways: OpenSSL's constant-time
// exponentiation (the search's fallback path, including its per-number
// Montgomery set-up), GMP's mpn_sec_powm, and the AVX-512 IFMA exponentiation
// of this program, one number per pass and two per pass.
//
//   bench_mr_round [NUMBERS=100]
//
// Every way screens the same numbers, and the verdicts must agree. GMP is
// left out when the build found no libgmp-dev.

#if PEMWRIGHT_BENCH_GMP
#include <gmp.h>
#endif
#include <openssl/bn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pki/rsa/ifma_modexp_internal.h"
#include "pki/rsa/prime_search_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
using Words = std::vector<uint64_t>;

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

Words ToWords(const BIGNUM* x) {
  Words words(pki::rsa::kIfmaWords);
  BN_bn2lebinpad(x, reinterpret_cast<unsigned char*>(words.data()), 8 * pki::rsa::kIfmaWords);
  return words;
}

#if PEMWRIGHT_BENCH_GMP
// The base-2 round on GMP's side-channel-silent functions: 2^d mod w by
// mpn_sec_powm, then the squarings by mpn_sec_sqr and mpn_sec_div_r.
class GmpRound {
 public:
  static constexpr mp_size_t kLimbs = 2048 / GMP_NUMB_BITS;

  GmpRound()
      : scratch_(std::max({mpn_sec_powm_itch(1, 2048, kLimbs), mpn_sec_sqr_itch(kLimbs),
                           mpn_sec_div_r_itch(2 * kLimbs, kLimbs)})) {}

  bool Passes(const Words& w) {
    const mp_limb_t* m = w.data();
    mp_limb_t d[kLimbs], y[kLimbs], square[2 * kLimbs], minus_one[kLimbs];
    std::memcpy(minus_one, m, sizeof minus_one);
    minus_one[0] -= 1;  // w is odd
    int s = 1;
    while (!(m[s / 64] >> (s % 64) & 1)) ++s;
    mpn_rshift(d, minus_one, kLimbs, 1);
    for (int i = 1; i < s; ++i) mpn_rshift(d, d, kLimbs, 1);
    const mp_limb_t two = 2;
    mpn_sec_powm(y, &two, 1, d, 2048, m, kLimbs, scratch_.data());
    auto is = [&](const mp_limb_t* value) { return mpn_cmp(y, value, kLimbs) == 0; };
    mp_limb_t one[kLimbs] = {1};
    if (is(one) || is(minus_one)) return true;
    for (int j = 1; j < s; ++j) {
      mpn_sec_sqr(square, y, kLimbs, scratch_.data());
      mpn_sec_div_r(square, 2 * kLimbs, m, kLimbs, scratch_.data());
      std::memcpy(y, square, sizeof y);
      if (is(minus_one)) return true;
      if (is(one)) return false;
    }
    return false;
  }

 private:
  std::vector<mp_limb_t> scratch_;
};
#endif

struct Way {
  const char* name;
  int per_call;  // numbers screened by one call
  std::function<void(size_t first, bool* passed)> screen;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  if (count < 2 || count % 2 != 0) {
    std::fprintf(stderr, "usage: bench_mr_round [NUMBERS >= 2, even]\n");
    return 2;
  }
  std::printf("one base-2 Miller-Rabin round on %d random odd 2048-bit numbers; load average before: %s\n",
              count, LoadAverage().c_str());

  // Random odd numbers with the top two bits set, a few of them primes so
  // that both verdicts occur.
  std::vector<pki::rsa::BignumPtr> numbers;
  std::vector<Words> words;
  for (int i = 0; i < count; ++i) {
    pki::rsa::BignumPtr w(BN_new());
    const bool ok = i % 10 == 0 ? BN_generate_prime_ex(w.get(), 2048, 0, nullptr, nullptr, nullptr) != 0
                                : BN_rand(w.get(), 2048, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD) != 0;
    if (!ok) return 1;
    words.push_back(ToWords(w.get()));
    numbers.push_back(std::move(w));
  }

  auto tester = pki::rsa::PrimeTester::Create(pki::rsa::ScreenPath::kOpenSsl);
  if (!tester.ok()) return 1;
  std::vector<Way> ways;
  ways.push_back({"OpenSSL BN_mod_exp_mont_consttime", 1, [&](size_t i, bool* passed) {
                    passed[0] = tester->ScreenBase2(numbers[i].get()).value();
                  }});
#if PEMWRIGHT_BENCH_GMP
  GmpRound gmp;
  ways.push_back({"GMP mpn_sec_powm", 1, [&](size_t i, bool* passed) { passed[0] = gmp.Passes(words[i]); }});
#else
  std::printf("built without libgmp-dev: no GMP figures\n");
#endif
  if (pki::rsa::IfmaSupported()) {
    for (int per_pass : {1, 2}) {
      ways.push_back(
          {per_pass == 1 ? "AVX-512 IFMA, one number per pass" : "AVX-512 IFMA, two numbers per pass",
           per_pass, [&, per_pass](size_t i, bool* passed) {
             pki::rsa::IfmaNumber w[2] = {pki::rsa::IfmaNumber(words[i].data(), pki::rsa::kIfmaWords),
                                          pki::rsa::IfmaNumber(words[i + 1].data(), pki::rsa::kIfmaWords)};
             pki::rsa::IfmaScreenBase2(w, per_pass, 2048, passed);
           }});
    }
  } else {
    std::printf("this processor has no AVX-512 IFMA (or the system does not enable it)\n");
  }

  std::vector<bool> reference;
  for (const Way& way : ways) {
    std::vector<double> times_us;
    std::vector<bool> verdicts(static_cast<size_t>(count));
    for (size_t i = 0; i < static_cast<size_t>(count); i += static_cast<size_t>(way.per_call)) {
      bool passed[2] = {};
      const auto start = Clock::now();
      way.screen(i, passed);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      for (int k = 0; k < way.per_call; ++k) {
        times_us.push_back(us / way.per_call);
        verdicts[i + static_cast<size_t>(k)] = passed[k];
      }
    }
    if (reference.empty()) reference = verdicts;
    std::sort(times_us.begin(), times_us.end());
    std::printf("%-40s median %7.1f us, min %7.1f us per number%s\n", way.name, times_us[times_us.size() / 2],
                times_us.front(), verdicts == reference ? "" : "  VERDICTS DIFFER");
    if (verdicts != reference) return 1;
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}
