#include "pki/rsa/prime_search.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pki/ossl/error.h"
#include "pki/rsa/ifma_modexp.h"
#include "pki/rsa/key.h"

namespace pki::rsa {
namespace {

__extension__ typedef unsigned __int128 Uint128;

// The sizes the IFMA path takes: below 1537 bits OpenSSL's exponentiation,
// whose cost falls with the size, is as fast as the IFMA one, whose cost
// does not.
constexpr int kIfmaMinBits = 1537;
constexpr int kIfmaMaxBits = 2048;

constexpr const char* kSearchFailed = "rsa: prime search failed";

// The known-answer test of the base-2 screens, on 2048-bit numbers.
struct KnownAnswer {
  const char* hex;
  bool passes;  // a strong probable prime to base 2
};
constexpr KnownAnswer kKnownAnswers[] = {
    // A prime p with p - 1 = 2^64 * odd: up to 63 squarings after 2^d.
    {"E0D87736027D377E50586CB673F1BE2AFD0710B39834A46CACD8B120371B89A291BEE03CD5C709C69F77E563"
     "FB648B786A2D8F3BE9A2FFCA70AF430B9642DE76A4E92D59480B5064D09C95BED855CDED6C3E22568D572EFD"
     "3797A9B2A60E0DF7C6FDF4347FEBDFF7019FCF84BA21D7E6115765B8F275546A23E8849CBE433DA6CF07D647"
     "74C8F5E0DBFBA3BC98A0AA711502D5A6A008E2E6BEDCC01E09C35E8255220C5C976A376906764207209BA298"
     "22F5AF89F3A0315B344F901C2B13754DFCDD2C976A004110F4446B85A7E1D86FCED21FAB1FBF622B942D4BBE"
     "DC8EEA19ADC9081D6449EC3BBA1985CAFE378D1E81CF033FAAAFABD70000000000000001",
     true},
    // p * (2p - 1) for primes p = 5 mod 8 and 2p - 1: w - 1 = 4 * odd, and 2
    // has an order of the form 4 * odd modulo both primes, so that
    // 2^(2d) = -1 mod w. A composite that passes, after one squaring.
    {"A5C7DCD84D7B1D3224D1E32D3766BE1DFF4213EAA5FD48B52796685E1350940F2CF996D703CB8BBE67EFFF4C"
     "09CDC1F9A1346274756C5D3C47B34F01FB7FDAEBA48491872C8ED12567EE8475C680986E3576B7B3B701A8B6"
     "AC26045015C677312C80BD256FCAB930D0595FB5D1BBFB42689FE6CC82FDD079F0512F858BBB5F9B75299F6F"
     "21AB889874DF8064E1AFF9F15A133CDFC738E76B7B712077BB162E6BC61E65D7DB8C3F55F70FF40FE5378A07"
     "7F874D790D8B4573E47CF3B05C0BC728CD6492BEE3A0A4B771531119DC74D2B9946FA0C3C840BE8ECC7B2738"
     "8BE746766B78B1119BE51B98688372B2AE4288D1B06BC0BE09CAAB9DD4AF7706CB8A65CD",
     true},
    // The product of two primes = 1 mod 2^64: as many squarings as the prime
    // above, without meeting -1.
    {"97BC3B4FB35303FDACF62E6BA83CF077E05011AD9D82B6E3FAB46D2D6E02A99D60FF7CC23F77961B39575E82"
     "F01CA7048A27A7A69BEA222D8CDBAA64F294E10191FF43AE189284602269951043501CB92C8059FC15EC8AEB"
     "8EEB24549D96761009E247F64167754435E1A58051B3431EEA86ACED0388D0235EACCB4BE28B7CA1C2955C16"
     "241F7128699DABC05E488C8F24819EDAA464EB7020E75E89064BCDBBBB13A8E61A4CAB68226E18DDEC66F0B6"
     "5C5122665A529D010FC9494A631B8F4FD2537CABBE2DFB6038B1C793408C71744E8E875EA82B37C065C24DF2"
     "DAD15F307676BE03A4C30E594CAF32D712CA4173FAFEB79BFCB50E440000000000000001",
     false},
};

// Overwrites the stack below the caller with zeros: the arithmetic on
// candidates leaves copies of them and of values derived from them there
// (OpenSSL's temporaries, the IFMA code's spilled vector registers), which
// would otherwise stay until the stack is used again. Called where a search
// or confirmation thread has finished its work, at the bottom of its calls.
__attribute__((noinline)) void ScrubStack() {
  unsigned char area[32768];
  OPENSSL_cleanse(area, sizeof area);
}

// A buffer of numbers derived from a secret candidate: the remainders give
// the candidate away by the Chinese remainder theorem, so they are wiped
// before the memory is released.
template <typename T>
class WipedBuffer {
 public:
  explicit WipedBuffer(size_t size) : data_(size) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { Wipe(); }

  void Wipe() { OPENSSL_cleanse(data_.data(), data_.size() * sizeof(T)); }
  std::span<T> span() { return data_; }
  T* data() { return data_.data(); }
  size_t size() const { return data_.size(); }

 private:
  std::vector<T> data_;
};

std::vector<uint32_t> BuildSievePrimes(uint32_t bound) {
  // Eratosthenes over the odd numbers below the bound, one bit each: bit i
  // stands for 2i + 1. The bits past the last of them are set from the start.
  const uint32_t kOdds = bound / 2;
  std::vector<uint64_t> composite((kOdds + 63) / 64, 0);
  if (kOdds % 64 != 0) composite.back() = ~uint64_t{0} << (kOdds % 64);
  for (uint32_t p = 3; p * p < bound; p += 2) {
    const uint32_t i = p / 2;
    if (composite[i / 64] >> (i % 64) & 1) continue;
    for (uint32_t j = p * p / 2; j < kOdds; j += p) composite[j / 64] |= uint64_t{1} << (j % 64);
  }
  composite[0] |= 1;  // 1 is no prime
  std::vector<uint32_t> primes;
  for (uint32_t w = 0; w < composite.size(); ++w) {
    for (uint64_t left = ~composite[w]; left != 0; left &= left - 1) {
      primes.push_back(2 * (64 * w + static_cast<uint32_t>(__builtin_ctzll(left))) + 1);
    }
  }
  return primes;
}

// The index of kPublicExponent in a table that holds it.
size_t PublicExponentIndex(std::span<const uint32_t> primes) {
  return static_cast<size_t>(std::lower_bound(primes.begin(), primes.end(), kPublicExponent) -
                             primes.begin());
}

// Division of a two-word number by a fixed odd divisor below 2^60, with a
// reciprocal computed once (Moeller and Granlund, "Improved division by
// invariant integers", 2011, algorithm 4). The divisor is shifted left until
// its top bit is set; so are the dividend and the remainder.
class Divisor {
 public:
  Divisor() = default;
  explicit Divisor(uint64_t divisor)
      : shift(__builtin_clzll(divisor)),
        d_(divisor << shift),
        v_(static_cast<uint64_t>(~Uint128{0} / d_)) {}

  // (high * 2^64 + low) mod d, for high < d, where d is the shifted divisor.
  uint64_t Remainder(uint64_t high, uint64_t low) const {
    Uint128 q = Uint128{v_} * high;
    q += Uint128{high} << 64 | low;
    const uint64_t q1 = static_cast<uint64_t>(q >> 64) + 1;
    uint64_t r = low - q1 * d_;
    // The two corrections without branches: which way they go is as good as
    // random, and mispredicted branches would cost more than the division.
    r += d_ & (0 - static_cast<uint64_t>(r > static_cast<uint64_t>(q)));
    r -= d_ & (0 - static_cast<uint64_t>(r >= d_));
    return r;
  }

  int shift = 0;  // at least 4, as the divisor is below 2^60

 private:
  uint64_t d_ = 0;
  uint64_t v_ = 0;  // floor((2^128 - 1) / d) - 2^64
};

// The offset k in [0, p) with r + 2k = 0 mod p, for an odd prime p and r < p.
// With u = p - r: k = u / 2 when u is even, else (u + p) / 2, which is p
// (that is 0) only for r = 0. Free of branches on the parity, which is random.
uint32_t FirstMultiple(uint32_t r, uint32_t p) {
  const uint32_t u = p - r;
  const uint32_t k = (u + (p & (0u - (u & 1)))) / 2;
  return k == p ? 0 : k;
}

void MarkClass(std::span<uint8_t> excluded, uint32_t p, uint32_t first) {
  for (size_t k = first; k < excluded.size(); k += p) excluded[k] = 1;
}

// The state shared by the search threads: the primes found so far, the stop
// flag, the first error, and which screen the search uses with the count of
// candidates it has screened since one passed.
class SharedSearch {
 public:
  // `fallback`: the search starts on the fallback screen.
  SharedSearch(int bits, const PrimeSearchOptions& options, bool fallback)
      : bits_(bits),
        cancelled_(options.cancelled),
        screen_path_(options.screen_path),
        screen_(options.screen),
        fallback_screen_(options.fallback_screen),
        primes_(options.sieve_bound == kSieveBound ? SievePrimes() : SievePrimes(options.sieve_bound)),
        fallback_(fallback) {}

  ScreenPath screen_path() const { return screen_path_; }
  const Base2Screen& screen() const { return screen_; }
  const Base2Screen& fallback_screen() const { return fallback_screen_; }
  std::span<const uint32_t> primes() const { return primes_; }

  // Whether the search is on the fallback screen, and whether it moved there
  // during this search.
  bool fallback() const { return fallback_.load(std::memory_order_acquire); }
  bool fell_back() const { return fell_back_.load(std::memory_order_acquire); }

  // Counts `count` more candidates screened. Past FallbackBound(bits) since
  // the last one that passed, moves the search to the fallback screen; past
  // FailureBound(bits), fails it and returns false.
  bool CountScreened(uint64_t count) {
    const uint64_t screened = since_pass_.fetch_add(count, std::memory_order_relaxed) + count;
    if (screened > FailureBound(bits_)) {
      Fail(kNoPrimeFound);
      return false;
    }
    if (screened > FallbackBound(bits_) && !fallback_.exchange(true, std::memory_order_acq_rel)) {
      fell_back_.store(true, std::memory_order_release);
    }
    return true;
  }

  // True once the pair is complete, a thread failed or the caller cancelled.
  // Polls the caller's predicate.
  bool ShouldStop() {
    if (stop_.load(std::memory_order_acquire)) return true;
    if (cancelled_ && cancelled_()) {
      was_cancelled_.store(true, std::memory_order_relaxed);
      Stop();
      return true;
    }
    return false;
  }

  void Stop() { stop_.store(true, std::memory_order_release); }

  // Records the first error and stops the search.
  void Fail(std::string message) {
    {
      std::lock_guard lock(mu_);
      if (!error_) error_ = base::MakeError(std::move(message));
    }
    Stop();
  }

  // Keeps `prime` unless the pair is complete, or it lies too close to the
  // prime already kept. Stops the search once two are kept.
  void Offer(SecretBignumPtr prime) {
    since_pass_.store(0, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    if (found_.size() >= 2) return;
    if (found_.size() == 1) {
      auto far_apart = FarApart(found_[0].get(), prime.get(), bits_);
      if (!far_apart.ok()) {
        if (!error_) error_ = std::move(far_apart).error();
        Stop();
        return;
      }
      if (!*far_apart) return;
    }
    found_.push_back(std::move(prime));
    if (found_.size() == 2) Stop();
  }

  // After every thread has ended: the pair, or why there is none.
  base::Result<std::pair<SecretBignumPtr, SecretBignumPtr>> Take() {
    std::lock_guard lock(mu_);
    if (found_.size() == 2) return std::make_pair(std::move(found_[0]), std::move(found_[1]));
    if (error_) return *error_;
    if (was_cancelled_.load()) return base::MakeError(kPrimeSearchCancelled);
    return base::MakeError(kSearchFailed);
  }

 private:
  const int bits_;
  const std::function<bool()>& cancelled_;
  const ScreenPath screen_path_;
  const Base2Screen& screen_;
  const Base2Screen& fallback_screen_;
  const std::span<const uint32_t> primes_;
  std::atomic<bool> fallback_;
  std::atomic<bool> fell_back_{false};
  std::atomic<uint64_t> since_pass_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> was_cancelled_{false};
  std::mutex mu_;
  std::vector<SecretBignumPtr> found_;
  std::optional<base::Error> error_;
};

// One base-2 screen of a search thread: its tester's own, or the test seam
// that takes its place.
class ThreadScreen {
 public:
  ThreadScreen(PrimeTester& tester, const Base2Screen& replacement)
      : tester_(tester), replacement_(replacement) {}

  // How many candidates of `bits` bits one call should get.
  size_t Width(int bits) const {
    return replacement_ ? 2 : static_cast<size_t>(tester_.ScreenWidth(bits));
  }

  base::Status Run(std::span<const BIGNUM* const> w, std::span<bool> passed) const {
    return replacement_ ? replacement_(w, passed) : tester_.ScreenBase2(w, passed);
  }

 private:
  PrimeTester& tester_;
  const Base2Screen& replacement_;
};

enum class WindowOutcome {
  kPrimeOffered,  // a candidate passed and was offered: draw a new start
  kNoPrime,       // no survivor passed: move on to the next window
  kPastTop,       // the walk left the numbers of `bits` bits: draw a new start
  kEnd,           // the search stopped, or this thread failed and said so
};

// Screens the survivors of one window in order, start + 2i for each i not
// excluded, and offers the first that passes the base-2 round: on screens[0],
// or on screens[1] once the search has fallen back. Where the screen takes
// two at once, survivors go in pairs; the first of a pair that passes wins,
// so the order is the same as one at a time.
WindowOutcome ScreenWindow(SharedSearch& shared, const ThreadScreen (&screens)[2], const BIGNUM* start,
                           std::span<const uint8_t> excluded, int bits, PrimeSearchStats& stats) {
  SecretBignumPtr candidates[2] = {SecretBignumPtr(BN_secure_new()), SecretBignumPtr(BN_secure_new())};
  if (!candidates[0] || !candidates[1]) {
    shared.Fail(ossl::ErrorText(kSearchFailed));
    return WindowOutcome::kEnd;
  }
  uint32_t i = 0;
  for (;;) {
    const ThreadScreen& screen = screens[shared.fallback() ? 1 : 0];
    const size_t width = screen.Width(bits);
    // The next survivors, each after a poll of the stop flag.
    size_t taken = 0;
    bool past_top = false;
    for (; taken < width && i < excluded.size(); ++i) {
      if (excluded[i]) continue;
      if (shared.ShouldStop()) return WindowOutcome::kEnd;
      BIGNUM* candidate = candidates[taken].get();
      if (!BN_copy(candidate, start) || !BN_add_word(candidate, 2 * i)) {
        shared.Fail(ossl::ErrorText(kSearchFailed));
        return WindowOutcome::kEnd;
      }
      // The top two bits stay set as long as the walk stays below 2^bits.
      if (BN_num_bits(candidate) > bits) {
        past_top = true;
        break;
      }
      ++taken;
    }
    if (taken == 0) return past_top ? WindowOutcome::kPastTop : WindowOutcome::kNoPrime;

    stats.screened += taken;
    if (!shared.CountScreened(taken)) return WindowOutcome::kEnd;
    const BIGNUM* numbers[2] = {candidates[0].get(), candidates[1].get()};
    bool passed[2] = {false, false};
    if (auto status = screen.Run(std::span(numbers, taken), std::span(passed, taken))) {
      shared.Fail(status->message);
      return WindowOutcome::kEnd;
    }
    for (size_t k = 0; k < taken; ++k) {
      if (!passed[k]) continue;
      ++stats.probable_primes;
      shared.Offer(std::move(candidates[k]));
      return WindowOutcome::kPrimeOffered;
    }
    if (past_top) return WindowOutcome::kPastTop;
  }
}

// Walks from random starts through sieve windows and offers each candidate
// that passes the base-2 round, until the shared search stops. Starts anew
// after every prime, so the two primes come from independent starts.
void SearchUntilStopped(SharedSearch& shared, int bits, PrimeSearchStats& stats) {
  auto tester = PrimeTester::Create(shared.screen_path());
  if (!tester.ok()) return shared.Fail(tester.error().message);
  auto fallback_tester = PrimeTester::Create(ScreenPath::kOpenSsl);
  if (!fallback_tester.ok()) return shared.Fail(fallback_tester.error().message);
  const ThreadScreen screens[2] = {ThreadScreen(*tester, shared.screen()),
                                   ThreadScreen(*fallback_tester, shared.fallback_screen())};
  SecretBignumPtr start(BN_secure_new());
  if (!start) return shared.Fail(ossl::ErrorText(kSearchFailed));
  const std::span<const uint32_t> primes = shared.primes();
  WipedBuffer<uint32_t> remainders(primes.size());
  WipedBuffer<uint8_t> excluded(kSieveWindow);

  while (!shared.ShouldStop()) {
    if (!BN_priv_rand_ex(start.get(), bits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD, 0, nullptr)) {
      shared.Fail(ossl::ErrorText(kSearchFailed));
      return;
    }
    ++stats.starts;
    ComputeRemainders(start.get(), remainders.span(), primes);
    for (;;) {
      SieveWindow(remainders.span(), excluded.span(), primes);
      ++stats.windows;
      const WindowOutcome outcome =
          ScreenWindow(shared, screens, start.get(), excluded.span(), bits, stats);
      if (outcome == WindowOutcome::kEnd) return;
      if (outcome != WindowOutcome::kNoPrime) break;
      if (!BN_add_word(start.get(), 2 * kSieveWindow)) {
        shared.Fail(ossl::ErrorText(kSearchFailed));
        return;
      }
      AdvanceRemainders(remainders.span(), 2 * kSieveWindow, primes);
    }
    remainders.Wipe();
    excluded.Wipe();
  }
}

// The body of each search thread; never lets an exception out of the thread.
void SearchThread(SharedSearch& shared, int bits, PrimeSearchStats& stats) noexcept {
  try {
    SearchUntilStopped(shared, bits, stats);
    ScrubStack();
  } catch (const std::exception& e) {
    shared.Fail(std::string("rsa: ") + e.what());
  } catch (...) {
    shared.Fail(kSearchFailed);
  }
}

// Confirms one prime; the result is its verdict or the error.
void ConfirmThread(const BIGNUM* prime, int rounds, std::optional<base::Result<bool>>& result,
                   PrimeSearchStats& stats) noexcept {
  try {
    auto tester = PrimeTester::Create();
    if (!tester.ok()) {
      result.emplace(std::move(tester).error());
      return;
    }
    result.emplace(tester->Confirm(prime, rounds));
    stats.confirm_rounds += static_cast<uint64_t>(rounds);
    ScrubStack();
  } catch (const std::exception& e) {
    result.emplace(base::MakeError(std::string("rsa: ") + e.what()));
  } catch (...) {
    result.emplace(base::MakeError(kSearchFailed));
  }
}

// Runs `work` on a second thread and `here` on the calling one, then joins;
// when no thread can be started, runs both here, one after the other.
template <typename Work, typename Here>
void RunOnTwoThreads(Work work, Here here, SharedSearch* shared) {
  std::thread helper;
  try {
    helper = std::thread(work);
  } catch (const std::system_error&) {
    helper = std::thread();
  }
  // The helper is joined on every way out of this scope.
  struct Joiner {
    std::thread& thread;
    SharedSearch* shared;
    ~Joiner() {
      if (!thread.joinable()) return;
      if (shared != nullptr) shared->Stop();
      thread.join();
    }
  } joiner{helper, shared};
  here();
  if (!helper.joinable()) work();
}

// One search for a pair, starting on the fallback screen when `fallback` is
// set; sets `fallback` when the search moved there.
base::Result<std::pair<SecretBignumPtr, SecretBignumPtr>> SearchOnce(int bits,
                                                                     const PrimeSearchOptions& options,
                                                                     bool& fallback,
                                                                     PrimeSearchStats (&stats)[2]) {
  SharedSearch shared(bits, options, fallback);
  // Without a second thread the calling thread alone finds both primes.
  RunOnTwoThreads([&] { SearchThread(shared, bits, stats[1]); },
                  [&] { SearchThread(shared, bits, stats[0]); }, &shared);
  if (shared.fell_back()) ++stats[0].fallbacks;
  fallback = shared.fallback();
  return shared.Take();
}

// The IFMA screen on BIGNUMs: both numbers of one size within the IFMA
// path's sizes.
base::Status IfmaScreen(std::span<const BIGNUM* const> w, std::span<bool> passed) {
  assert(w.size() == passed.size() && (w.size() == 1 || w.size() == 2));
  const int bits = BN_num_bits(w[0]);
  // Both numbers as 64-bit words, least significant first, wiped after use.
  struct Words {
    alignas(64) uint64_t words[2][kIfmaWords];
    ~Words() { OPENSSL_cleanse(words, sizeof words); }
  } numbers;
  IfmaNumber spans[2] = {IfmaNumber(numbers.words[0]), IfmaNumber(numbers.words[1])};
  for (size_t i = 0; i < w.size(); ++i) {
    if (BN_bn2lebinpad(w[i], reinterpret_cast<unsigned char*>(numbers.words[i]), sizeof numbers.words[i]) < 0) {
      return base::MakeError(ossl::ErrorText(kSearchFailed));
    }
  }
  bool verdicts[2] = {false, false};
  IfmaScreenBase2(spans, static_cast<int>(w.size()), bits, verdicts);
  for (size_t i = 0; i < w.size(); ++i) passed[i] = verdicts[i];
  return std::nullopt;
}

}  // namespace

PrimeSearchStats& PrimeSearchStats::operator+=(const PrimeSearchStats& other) {
  starts += other.starts;
  windows += other.windows;
  screened += other.screened;
  probable_primes += other.probable_primes;
  confirm_rounds += other.confirm_rounds;
  fallbacks += other.fallbacks;
  return *this;
}

std::span<const uint32_t> SievePrimes() {
  static const std::vector<uint32_t> primes = BuildSievePrimes(kSieveBound);
  return primes;
}

std::span<const uint32_t> SievePrimes(uint32_t bound) {
  bound = std::clamp(bound, kMinSieveBound, kMaxSieveBound);
  if (bound == kSieveBound) return SievePrimes();
  static std::mutex mu;
  static std::vector<std::pair<uint32_t, std::vector<uint32_t>>> tables;
  std::lock_guard lock(mu);
  for (const auto& [table_bound, primes] : tables) {
    if (table_bound == bound) return primes;
  }
  // Spans handed out stay valid when the list grows: moving a table keeps
  // its buffer.
  tables.emplace_back(bound, BuildSievePrimes(bound));
  return tables.back().second;
}

void ComputeRemainders(const BIGNUM* x, std::span<uint32_t> remainders, std::span<const uint32_t> primes) {
  assert(remainders.size() == primes.size());

  // x as 64-bit words, most significant first.
  const size_t size = (static_cast<size_t>(BN_num_bytes(x)) + 7) / 8 * 8;
  WipedBuffer<uint8_t> bytes(size);
  WipedBuffer<uint64_t> words(size / 8);
  if (size > 0) BN_bn2binpad(x, bytes.data(), static_cast<int>(size));
  for (size_t i = 0; i < words.size(); ++i) {
    uint64_t word = 0;
    for (size_t b = 0; b < 8; ++b) word = word << 8 | bytes.data()[8 * i + b];
    words.data()[i] = word;
  }

  // As many consecutive primes at a time as fit a product P below 2^60 (six
  // below 2^10, three below 2^20, two up to 2^24): x mod P by Horner's rule
  // on the words, r = (r * 2^64 + word) mod P, then r mod each. Kept shifted
  // so that the divisor has its top bit set, which the division by a
  // precomputed reciprocal needs; kLanes products at a time so that their
  // independent chains overlap in the processor.
  constexpr uint64_t kProductLimit = uint64_t{1} << 60;
  constexpr size_t kLanes = 8;
  // Remainders of x, wiped at the end.
  struct Lanes {
    uint64_t r[kLanes];
    ~Lanes() { OPENSSL_cleanse(r, sizeof r); }
  } lanes;
  uint64_t* const r = lanes.r;
  size_t next = 0;
  while (next < primes.size()) {
    Divisor divisors[kLanes];
    size_t first[kLanes + 1];
    for (size_t lane = 0; lane < kLanes; ++lane) {
      first[lane] = next;
      uint64_t product = 1;
      while (next < primes.size() && product < kProductLimit / primes[next]) product *= primes[next++];
      // Lanes past the end of the table divide by 3; their results are dropped.
      divisors[lane] = Divisor(product == 1 ? 3 : product);
      r[lane] = 0;
    }
    first[kLanes] = next;
    for (size_t w = 0; w < words.size(); ++w) {
      const uint64_t word = words.data()[w];
      for (size_t lane = 0; lane < kLanes; ++lane) {
        const Divisor& d = divisors[lane];
        r[lane] = d.Remainder(r[lane] + (word >> (64 - d.shift)), word << d.shift);
      }
    }
    for (size_t lane = 0; lane < kLanes; ++lane) {
      const uint64_t rest = r[lane] >> divisors[lane].shift;
      for (size_t index = first[lane]; index < first[lane + 1]; ++index) {
        remainders[index] = static_cast<uint32_t>(rest % primes[index]);
      }
    }
  }
}

void AdvanceRemainders(std::span<uint32_t> remainders, uint32_t delta, std::span<const uint32_t> primes) {
  assert(remainders.size() == primes.size());
  for (size_t i = 0; i < primes.size(); ++i) {
    remainders[i] = static_cast<uint32_t>((uint64_t{remainders[i]} + delta) % primes[i]);
  }
}

void SieveWindow(std::span<const uint32_t> remainders, std::span<uint8_t> excluded,
                 std::span<const uint32_t> primes) {
  assert(remainders.size() == primes.size());
  std::fill(excluded.begin(), excluded.end(), uint8_t{0});
  for (size_t i = 0; i < primes.size(); ++i) {
    MarkClass(excluded, primes[i], FirstMultiple(remainders[i], primes[i]));
  }
  // s + 2k = 1 mod e, that is (s - 1) + 2k = 0 mod e. Without e in the
  // table the rule cannot be applied, and the search must not go on.
  const size_t e = PublicExponentIndex(primes);
  if (e >= primes.size() || primes[e] != kPublicExponent) std::abort();
  MarkClass(excluded, kPublicExponent,
            FirstMultiple((remainders[e] + kPublicExponent - 1) % kPublicExponent, kPublicExponent));
}

bool ScreenPassesSelfTest(const Base2Screen& screen) {
  constexpr size_t kCount = std::size(kKnownAnswers);
  BignumPtr numbers[kCount];
  for (size_t i = 0; i < kCount; ++i) {
    BIGNUM* number = nullptr;
    if (BN_hex2bn(&number, kKnownAnswers[i].hex) == 0) return false;
    numbers[i].reset(number);
  }
  // Each number alone, and in the first place of a pair with the next one,
  // so that it also takes the second place once. The verdicts start out
  // wrong, so that a screen that leaves one unset fails.
  for (size_t i = 0; i < kCount; ++i) {
    const size_t j = (i + 1) % kCount;
    const bool expected[2] = {kKnownAnswers[i].passes, kKnownAnswers[j].passes};
    const BIGNUM* alone[1] = {numbers[i].get()};
    const BIGNUM* pair[2] = {numbers[i].get(), numbers[j].get()};
    bool passed[2] = {!expected[0], !expected[1]};
    if (screen(alone, std::span(passed, 1)) || passed[0] != expected[0]) return false;
    passed[0] = !expected[0];
    if (screen(pair, passed) || passed[0] != expected[0] || passed[1] != expected[1]) return false;
  }
  return true;
}

ScreenPath ChooseScreenPath(bool ifma_supported, const Base2Screen& ifma_screen) {
  return ifma_supported && ScreenPassesSelfTest(ifma_screen) ? ScreenPath::kIfma : ScreenPath::kOpenSsl;
}

ScreenPath DefaultScreenPath() {
  static const ScreenPath path = ChooseScreenPath(IfmaSupported(), IfmaScreen);
  return path;
}

const char* ScreenPathName(ScreenPath path) {
  return path == ScreenPath::kIfma ? "AVX-512 IFMA" : "OpenSSL";
}

base::Result<PrimeTester> PrimeTester::Create(ScreenPath path) {
  PrimeTester tester;
  tester.path_ = path == ScreenPath::kIfma && DefaultScreenPath() == ScreenPath::kIfma ? ScreenPath::kIfma
                                                                                         : ScreenPath::kOpenSsl;
  tester.ctx_.reset(BN_CTX_secure_new());
  tester.mont_.reset(BN_MONT_CTX_new());
  SecretBignumPtr* numbers[] = {&tester.w_, &tester.w_minus_1_, &tester.d_,
                                &tester.y_, &tester.one_mont_, &tester.minus_one_mont_};
  for (SecretBignumPtr* number : numbers) {
    number->reset(BN_secure_new());
    if (!*number) return base::MakeError(ossl::ErrorText(kSearchFailed));
    BN_set_flags(number->get(), BN_FLG_CONSTTIME);
  }
  tester.two_.reset(BN_new());
  if (!tester.two_ || !BN_set_word(tester.two_.get(), 2)) {
    return base::MakeError(ossl::ErrorText(kSearchFailed));
  }
  if (!tester.ctx_ || !tester.mont_) return base::MakeError(ossl::ErrorText(kSearchFailed));
  return tester;
}

base::Status PrimeTester::Prepare(const BIGNUM* w) {
  assert(BN_is_odd(w) && BN_cmp(w, BN_value_one()) > 0);
  if (!BN_copy(w_.get(), w) || !BN_copy(w_minus_1_.get(), w) || !BN_sub_word(w_minus_1_.get(), 1)) {
    return base::MakeError(ossl::ErrorText(kSearchFailed));
  }
  s_ = 0;
  while (!BN_is_bit_set(w_minus_1_.get(), s_)) ++s_;
  if (!BN_rshift(d_.get(), w_minus_1_.get(), s_) || !BN_MONT_CTX_set(mont_.get(), w_.get(), ctx_.get()) ||
      !BN_to_montgomery(one_mont_.get(), BN_value_one(), mont_.get(), ctx_.get()) ||
      !BN_to_montgomery(minus_one_mont_.get(), w_minus_1_.get(), mont_.get(), ctx_.get())) {
    return base::MakeError(ossl::ErrorText(kSearchFailed));
  }
  return std::nullopt;
}

base::Result<bool> PrimeTester::Round(const BIGNUM* base) {
  // y = base^d, then up to s - 1 squarings: w passes when y starts at 1 or
  // meets w - 1; reaching 1 in another way, or never meeting w - 1, proves
  // it composite.
  if (!BN_mod_exp_mont_consttime(y_.get(), base, d_.get(), w_.get(), ctx_.get(), mont_.get()) ||
      !BN_to_montgomery(y_.get(), y_.get(), mont_.get(), ctx_.get())) {
    return base::MakeError(ossl::ErrorText(kSearchFailed));
  }
  if (BN_cmp(y_.get(), one_mont_.get()) == 0 || BN_cmp(y_.get(), minus_one_mont_.get()) == 0) {
    return true;
  }
  for (int j = 1; j < s_; ++j) {
    if (!BN_mod_mul_montgomery(y_.get(), y_.get(), y_.get(), mont_.get(), ctx_.get())) {
      return base::MakeError(ossl::ErrorText(kSearchFailed));
    }
    if (BN_cmp(y_.get(), minus_one_mont_.get()) == 0) return true;
    if (BN_cmp(y_.get(), one_mont_.get()) == 0) return false;
  }
  return false;
}

int PrimeTester::ScreenWidth(int bits) const {
  return path_ == ScreenPath::kIfma && bits >= kIfmaMinBits && bits <= kIfmaMaxBits ? 2 : 1;
}

base::Result<bool> PrimeTester::ScreenBase2(const BIGNUM* w) {
  bool passed[1] = {false};
  if (auto status = ScreenBase2(std::span(&w, 1), passed)) return *status;
  return passed[0];
}

base::Status PrimeTester::ScreenBase2(std::span<const BIGNUM* const> w, std::span<bool> passed) {
  assert(w.size() == passed.size() && (w.size() == 1 || w.size() == 2));
  const int bits = BN_num_bits(w[0]);
  const bool same_size = w.size() == 1 || BN_num_bits(w[1]) == bits;
  if (ScreenWidth(bits) == 1 || !same_size) {
    for (size_t i = 0; i < w.size(); ++i) {
      if (ScreenWidth(BN_num_bits(w[i])) == 2) {
        if (auto status = ScreenBase2(w.subspan(i, 1), passed.subspan(i, 1))) return status;
        continue;
      }
      if (auto status = Prepare(w[i])) return status;
      auto round = Round(two_.get());
      if (!round.ok()) return std::move(round).error();
      passed[i] = *round;
    }
    return std::nullopt;
  }
  return IfmaScreen(w, passed);
}

base::Result<bool> PrimeTester::Confirm(const BIGNUM* w, int rounds) {
  if (auto status = Prepare(w)) return *status;
  SecretBignumPtr range(BN_secure_new());
  SecretBignumPtr base(BN_secure_new());
  if (!range || !base || !BN_sub(range.get(), w, BN_value_one()) ||
      !BN_sub_word(range.get(), 2)) {
    return base::MakeError(ossl::ErrorText(kSearchFailed));
  }
  for (int i = 0; i < rounds; ++i) {
    // base in [0, w - 4], moved to [2, w - 2].
    if (!BN_priv_rand_range_ex(base.get(), range.get(), 0, ctx_.get()) ||
        !BN_add_word(base.get(), 2)) {
      return base::MakeError(ossl::ErrorText(kSearchFailed));
    }
    auto passed = Round(base.get());
    if (!passed.ok() || !*passed) return passed;
  }
  return true;
}

base::Result<bool> FarApart(const BIGNUM* a, const BIGNUM* b, int bits) {
  SecretBignumPtr diff(BN_secure_new());
  BignumPtr bound(BN_new());
  if (!diff || !bound || !BN_sub(diff.get(), a, b) || !BN_set_bit(bound.get(), bits - 100)) {
    return base::MakeError(ossl::ErrorText(kSearchFailed));
  }
  BN_set_negative(diff.get(), 0);
  return BN_cmp(diff.get(), bound.get()) > 0;
}

int ConfirmRounds(int bits) {
  if (bits >= 1536) return 4;
  if (bits >= 1024) return 5;
  return 8;
}

base::Result<std::pair<SecretBignumPtr, SecretBignumPtr>> FindPrimePair(
    int bits, const PrimeSearchOptions& options) {
  if (bits < 512) return base::MakeError("rsa: prime size too small");
  if (options.sieve_bound < kMinSieveBound || options.sieve_bound > kMaxSieveBound) {
    return base::MakeError(kSieveBoundOutOfRange);
  }
  SievePrimes();  // built here, so that neither search thread waits for the other to build it

  PrimeSearchStats stats[2];
  struct AddStats {
    PrimeSearchStats (&stats)[2];
    PrimeSearchStats* out;
    ~AddStats() {
      if (out == nullptr) return;
      *out += stats[0];
      *out += stats[1];
    }
  } add_stats{stats, options.stats};

  bool fallback = false;
  for (;;) {
    auto pair = SearchOnce(bits, options, fallback, stats);
    if (!pair.ok()) return pair;

    // Both confirmations at once, one on each core.
    const int rounds = ConfirmRounds(bits);
    std::optional<base::Result<bool>> first, second;
    RunOnTwoThreads([&] { ConfirmThread(pair->first.get(), rounds, first, stats[1]); },
                    [&] { ConfirmThread(pair->second.get(), rounds, second, stats[0]); }, nullptr);
    if (!first->ok()) return first->error();
    if (!second->ok()) return second->error();
    if (**first && **second) return pair;
    // A composite passed the screen, which a correct screen all but never
    // does for random numbers of this size (the chance is below 2^-23 at 512
    // bits, 2^-40 at 1024): the screen is taken for faulty, and the search
    // starts afresh for both primes on the fallback screen, once.
    if (fallback) return base::MakeError(kScreenPassedComposite);
    fallback = true;
    ++stats[0].fallbacks;
  }
}

}  // namespace pki::rsa
