
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pki/ossl/error.h"
#include "pki/rsa/constant_time.h"
#include "pki/rsa/ifma_modexp.h"
#include "pki/rsa/key.h"
#include "pki/rsa/prime_search_internal.h"

// The loops that run over every prime of the trial-division table are
// compiled once for each vector width of x86-64 and chosen when the program
// is loaded (an ELF ifunc); elsewhere the compiler's own choice stands.
#if defined(__x86_64__) && defined(__ELF__)
#define PEMWRIGHT_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define PEMWRIGHT_VECTOR_CLONES
#endif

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
// The 2048-bit rows are also screened in pairs, which take numbers of one
// size; 1000003 (= 3 mod 8, 2^d = -1 at once) goes alone and beside itself.
constexpr KnownAnswer kSmallKnownAnswer = {"F4243", true};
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
    // A prime = 3 mod 8: s = 1, and 2 is no square modulo it, so 2^d is
    // already -1, before any squaring.
    {"F1D301F3FD4EE8FC8F8BE3376C757FED37AC365D36F0FD0447FC4BDC1913EB21EACB6720D24E4B0BACB52979"
     "FEBE1A49BC958AD2B53C6480C4E4FB921CEE595C9A7A53462CFB51937D1F83B6484E132FBCF0A45EB6C322C7"
     "AF6C72514F3EFA23E60E852B2C705F3E124F0ACE13863F442C77D6948325A5C4D9B50E38DBB23CAFEB554FA7"
     "D4F5349BC8E6DCF26D5EF7154D163F740B76043A6094EC0DD041A07BE996C0E6AC814BFB8660C38CD67BA75F"
     "8202477BD88EBCAA85B5F407E174A4D4CBEAC042FFA4621DD50001A43BEA7C7980642C39C446B12B2EE4AD18"
     "66740FF14CF1D9686ACA7FA4F5454A8D4B0706E941D70D9937C66D51F0B7A81E94B0C623",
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

std::vector<uint32_t> BuildSmallPrimes(uint32_t bound) {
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

// Division of a two-word number by a fixed odd divisor below 2^60, with a
// reciprocal computed once (Moeller and Granlund, "Improved division by
// invariant integers", 2011, algorithm 4). The divisor is shifted left until
// its top bit is set; so are the dividend and the remainder.
class Divisor {
 public:
  Divisor() = default;
  explicit Divisor(uint64_t divisor)
      : shift(__builtin_clzll(divisor)), d_(divisor << shift), v_(static_cast<uint64_t>(~Uint128{0} / d_)) {}

  // (high * 2^64 + low) mod d, for high < d, where d is the shifted divisor.
  uint64_t Remainder(uint64_t high, uint64_t low) const {
    Uint128 q = Uint128{v_} * high;
    q += Uint128{high} << 64 | low;
    const uint64_t q1 = static_cast<uint64_t>(q >> 64) + 1;
    uint64_t r = low - q1 * d_;
    // The two corrections without branches: which way they go depends on
    // the (secret) dividend.
    r += d_ & MaskIf(r > static_cast<uint64_t>(q));
    r -= d_ & MaskIf(r >= d_);
    return r;
  }

  int shift = 0;  // at least 4, as the divisor is below 2^60

 private:
  uint64_t d_ = 0;
  uint64_t v_ = 0;  // floor((2^128 - 1) / d) - 2^64
};

// x mod p for x < 2^64 and an odd p below 2^24, by the reciprocal
// floor(2^64 / p) instead of a division, whose time on x86 depends on the
// operands: the estimated quotient is at most one too small, which one
// subtraction without a branch corrects.
uint64_t ReduceSmall(uint64_t x, uint32_t p, uint64_t reciprocal) {
  const uint64_t q = static_cast<uint64_t>((Uint128{x} * reciprocal) >> 64);
  uint64_t r = x - q * p;
  r -= p & MaskIf(r >= p);
  return r;
}

// The table of odd primes below one bound, with their reciprocals for
// ReduceSmall.
struct TrialTable {
  explicit TrialTable(uint32_t bound_in) : bound(bound_in), primes(BuildSmallPrimes(bound_in)) {
    reciprocals.reserve(primes.size());
    // (2^64 - 1) / p is floor(2^64 / p), as no odd p divides 2^64.
    for (uint32_t p : primes) reciprocals.push_back(~uint64_t{0} / p);
    // As many consecutive primes at a time as fit a product below 2^60 (six
    // below 2^10, three below 2^20, two up to 2^24), each product with its
    // reciprocal, computed once here rather than for each number divided.
    constexpr uint64_t kProductLimit = uint64_t{1} << 60;
    size_t next = 0;
    while (next < primes.size()) {
      group_first.push_back(next);
      uint64_t product = 1;
      while (next < primes.size() && product < kProductLimit / primes[next]) product *= primes[next++];
      groups.emplace_back(product);
    }
    group_first.push_back(next);
  }
  uint32_t bound;
  std::vector<uint32_t> primes;
  std::vector<uint64_t> reciprocals;  // floor(2^64 / p)
  std::vector<Divisor> groups;        // products of consecutive primes
  std::vector<size_t> group_first;    // the index of each group's first prime, then the end
};

// remainders[i] = x mod table.primes[i], for x in 64-bit words, least
// significant first. Divides by every prime whatever the value, with
// multiplications only.
void RemaindersModTable(std::span<const uint64_t> x, std::span<uint32_t> remainders,
                        const TrialTable& table) {
  const std::vector<uint32_t>& primes = table.primes;
  assert(remainders.size() == primes.size());

  // x mod P for each product P of the table's groups by Horner's rule on the
  // words, r = (r * 2^64 + word) mod P, then r mod each of its primes. Kept
  // shifted so that the divisor has its top bit set, which the division by a
  // precomputed reciprocal needs; kLanes products at a time so that their
  // independent chains overlap in the processor.
  constexpr size_t kLanes = 8;
  static const Divisor kSpare(3);  // lanes past the last group; their results are dropped
  // Remainders of x, wiped at the end.
  struct Lanes {
    uint64_t r[kLanes];
    ~Lanes() { OPENSSL_cleanse(r, sizeof r); }
  } lanes;
  uint64_t* const r = lanes.r;
  const size_t group_count = table.groups.size();
  for (size_t group = 0; group < group_count; group += kLanes) {
    const Divisor* divisors[kLanes];
    for (size_t lane = 0; lane < kLanes; ++lane) {
      divisors[lane] = group + lane < group_count ? &table.groups[group + lane] : &kSpare;
      r[lane] = 0;
    }
    for (size_t w = x.size(); w-- > 0;) {
      const uint64_t word = x[w];
      for (size_t lane = 0; lane < kLanes; ++lane) {
        const Divisor& d = *divisors[lane];
        r[lane] = d.Remainder(r[lane] + (word >> (64 - d.shift)), word << d.shift);
      }
    }
    for (size_t lane = 0; lane < kLanes && group + lane < group_count; ++lane) {
      const uint64_t rest = r[lane] >> divisors[lane]->shift;
      for (size_t index = table.group_first[group + lane]; index < table.group_first[group + lane + 1];
           ++index) {
        remainders[index] = static_cast<uint32_t>(ReduceSmall(rest, primes[index], table.reciprocals[index]));
      }
    }
  }
}

const TrialTable& TrialTableFor(uint32_t bound) {
  bound = std::clamp(bound, kMinTrialBound, kMaxTrialBound);
  static const TrialTable standard(kTrialBound);
  if (bound == kTrialBound) return standard;
  static std::mutex mu;
  static std::vector<std::unique_ptr<TrialTable>> tables;
  std::lock_guard lock(mu);
  for (const auto& table : tables) {
    if (table->bound == bound) return *table;
  }
  tables.push_back(std::make_unique<TrialTable>(bound));
  return *tables.back();
}

// out[i] = x[i]^-1 mod p[i] for public x[i] in [1, p[i]) and odd primes
// p[i] below 2^24, as x^(p - 2) by Fermat's little theorem. On doubles, where
// every product below 2^48 is exact, so that the compiler can run the loop
// on vectors: this runs for every prime of the table once per process.
PEMWRIGHT_VECTOR_CLONES void InvertModPrimes(const uint32_t* x, const uint32_t* p, uint32_t* out,
                                             size_t count) {
  // Blocks of kLanes primes, the lanes innermost, so that they make vectors.
  constexpr size_t kLanes = 8;
  for (size_t first = 0; first < count; first += kLanes) {
    const size_t lanes = std::min(kLanes, count - first);
    double prime[kLanes], reciprocal[kLanes], base[kLanes], result[kLanes];
    uint32_t exponent[kLanes];
    for (size_t l = 0; l < kLanes; ++l) {
      const size_t i = first + (l < lanes ? l : 0);
      prime[l] = p[i];
      reciprocal[l] = 1.0 / prime[l];
      exponent[l] = p[i] - 2;
      base[l] = x[i];
      result[l] = 1.0;
    }
    for (int bit = 0; bit < 24; ++bit) {
      for (size_t l = 0; l < kLanes; ++l) {
        // a * b mod p for a, b < p: the quotient's estimate is off by one
        // at most, which the two corrections take back.
        double product = result[l] * base[l];
        double r = product - __builtin_floor(product * reciprocal[l]) * prime[l];
        r += r < 0 ? prime[l] : 0.0;
        r -= r >= prime[l] ? prime[l] : 0.0;
        result[l] = (exponent[l] >> bit & 1) != 0 ? r : result[l];
        product = base[l] * base[l];
        r = product - __builtin_floor(product * reciprocal[l]) * prime[l];
        r += r < 0 ? prime[l] : 0.0;
        r -= r >= prime[l] ? prime[l] : 0.0;
        base[l] = r;
      }
    }
    for (size_t l = 0; l < lanes; ++l) out[first + l] = static_cast<uint32_t>(result[l]);
  }
}

// Little-endian 64-bit words of a public BIGNUM, `words` of them.
std::vector<uint64_t> WordsOf(const BIGNUM* bn, size_t words) {
  std::vector<uint64_t> out(words, 0);
  if (BN_bn2lebinpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(8 * words)) < 0) {
    std::abort();  // the space is sized to hold every number it converts
  }
  return out;
}

// The candidates for primes of one size, and what the trial division of each
// needs.
//
// Every candidate is c = (base + t) * M + k, where M = 2^j * (the odd primes
// up to some bound B1), k is a unit modulo M drawn uniformly for each prime
// sought (by the Chinese remainder theorem from a random non-zero residue
// modulo each prime of M and a random odd residue modulo 2^j), and t is drawn
// afresh for each candidate, uniformly from [0, T). M is chosen so that T lies
// between 2^30 and 2^31 and base * M is the first multiple of M above
// 3 * 2^(bits-2): so c has `bits` bits with the top two set, and is odd and
// free of every prime of M by construction. This is the multiplicative-unit
// method (Joye, Paillier and Vaudenay, CHES 2000) with an offset drawn per
// candidate in place of a walk: nothing relates one candidate to the next but
// k, and c = 0 mod p for a prime p outside M exactly when t = z_p mod p,
// with z_p = -(base * M + k) / M mod p fixed for the prime sought. So the
// trial division by the primes outside M tests t + (p - z_p) for
// divisibility, with one 32-bit multiplication per prime (Granlund and
// Montgomery: n is a multiple of an odd p when n * p^-1 mod 2^32 <=
// (2^32 - 1) / p), over every prime of the table whatever the outcome.
struct CandidateSpace {
  CandidateSpace(int bits, uint32_t bound);

  int bits;
  size_t words;                       // of every number here: room for 2^bits and a word more
  std::vector<uint64_t> m;            // M
  std::vector<uint64_t> base;         // base * M
  uint64_t range = 0;                 // T
  int two_power = 0;                  // j
  std::vector<uint32_t> unit_primes;  // the odd primes of M, ascending
  std::vector<std::vector<uint64_t>>
      basis;                 // per odd prime of M, then for 2^j: 1 modulo it, 0 modulo the rest
  int reduction_shifts = 0;  // the sum of the basis times the residues is below M * 2^this
  // The trial division's entries: the primes of the table outside M, each
  // once for c = 0 mod p, then kPublicExponent once more for c = 1 mod e.
  std::vector<uint32_t> trial_index;   // into the table's remainders
  std::vector<uint32_t> trial_offset;  // 0, or 1 for the class 1 mod e
  std::vector<uint32_t> m_inverse;     // M^-1 mod p
  std::vector<uint32_t> inverse32;     // p^-1 mod 2^32
  std::vector<uint32_t> limit32;       // floor((2^32 - 1) / p)
  const TrialTable* table;
};

CandidateSpace::CandidateSpace(int bits_in, uint32_t bound) : bits(bits_in), table(&TrialTableFor(bound)) {
  words = static_cast<size_t>(bits) / 64 + 2;
  BnCtxPtr ctx(BN_CTX_new());
  BignumPtr product(BN_new()), next(BN_new()), modulus(BN_new()), t(BN_new()), power(BN_new()),
      quotient(BN_new()), cofactor(BN_new()), inverse(BN_new()), small(BN_new()), element(BN_new());
  if (!ctx || !product || !next || !modulus || !t || !power || !quotient || !cofactor || !inverse || !small ||
      !element || !BN_one(product.get())) {
    throw std::bad_alloc();
  }
  auto check = [](int ok) {
    if (!ok) throw std::bad_alloc();
  };
  // The odd primes of M: as many of the table's first primes (below 2^16) as
  // leave 33 bits for t and the top bits.
  for (uint32_t p : table->primes) {
    if (p >= (uint32_t{1} << 16)) break;
    check(BN_copy(next.get(), product.get()) != nullptr && BN_mul_word(next.get(), p));
    if (BN_num_bits(next.get()) > bits - 33) break;
    check(BN_copy(product.get(), next.get()) != nullptr);
    unit_primes.push_back(p);
  }
  two_power = bits - 32 - BN_num_bits(product.get());
  if (two_power < 1 || two_power > 62) std::abort();  // cannot happen for bits >= 512
  check(BN_lshift(modulus.get(), product.get(), two_power));
  // T = floor(2^(bits-2) / M) - 1, base = ceil(3 * 2^(bits-2) / M).
  BN_zero(power.get());
  check(BN_set_bit(power.get(), bits - 2));
  check(BN_div(quotient.get(), nullptr, power.get(), modulus.get(), ctx.get()));
  range = BN_get_word(quotient.get()) - 1;
  check(BN_mul_word(power.get(), 3) && BN_add(power.get(), power.get(), modulus.get()) &&
        BN_sub_word(power.get(), 1) &&
        BN_div(quotient.get(), nullptr, power.get(), modulus.get(), ctx.get()) &&
        BN_mul(t.get(), quotient.get(), modulus.get(), ctx.get()));
  m = WordsOf(modulus.get(), words);
  base = WordsOf(t.get(), words);

  // The basis of the Chinese remainder theorem.
  for (uint32_t p : unit_primes) {
    check(BN_copy(cofactor.get(), modulus.get()) != nullptr);
    check(BN_div_word(cofactor.get(), p) == 0);
    check(BN_set_word(small.get(), p) &&
          BN_mod_inverse(inverse.get(), cofactor.get(), small.get(), ctx.get()) != nullptr);
    check(BN_mul(element.get(), cofactor.get(), inverse.get(), ctx.get()));
    basis.push_back(WordsOf(element.get(), words));
  }
  BN_zero(small.get());
  check(BN_set_bit(small.get(), two_power));
  check(BN_mod_inverse(inverse.get(), product.get(), small.get(), ctx.get()) != nullptr &&
        BN_mul(element.get(), product.get(), inverse.get(), ctx.get()));
  basis.push_back(WordsOf(element.get(), words));
  // Residues below 2^16 for the odd primes and below 2^j for 2^j: the sum is
  // below (count * 2^16 + 2^j) * M.
  const uint64_t sum_bound =
      static_cast<uint64_t>(unit_primes.size()) * (uint64_t{1} << 16) + (uint64_t{1} << two_power);
  reduction_shifts = 64 - __builtin_clzll(sum_bound);

  // The trial division's entries and M^-1 modulo each of their primes.
  const std::vector<uint32_t>& primes = table->primes;
  const size_t e_index =
      static_cast<size_t>(std::lower_bound(primes.begin(), primes.end(), kPublicExponent) - primes.begin());
  if (e_index >= primes.size() || primes[e_index] != kPublicExponent) std::abort();
  std::vector<uint32_t> m_mod(primes.size());
  RemaindersModTable(m, m_mod, *table);
  const size_t entries = primes.size() - unit_primes.size() + 1;
  for (auto* column : {&trial_index, &trial_offset, &m_inverse, &inverse32, &limit32})
    column->reserve(entries);
  std::vector<uint32_t> entry_primes, entry_m_mod;
  entry_primes.reserve(entries);
  entry_m_mod.reserve(entries);
  for (size_t i = unit_primes.size(); i <= primes.size(); ++i) {
    const size_t index = i < primes.size() ? i : e_index;
    const uint32_t p = primes[index];
    trial_index.push_back(static_cast<uint32_t>(index));
    trial_offset.push_back(i < primes.size() ? 0 : 1);
    entry_primes.push_back(p);
    entry_m_mod.push_back(m_mod[index]);
    uint32_t inv = p;  // p * p = 1 mod 8; each step doubles the bits that are right
    for (int step = 0; step < 4; ++step) inv *= 2 - p * inv;
    inverse32.push_back(inv);
    limit32.push_back(~uint32_t{0} / p);
  }
  m_inverse.resize(entries);
  InvertModPrimes(entry_m_mod.data(), entry_primes.data(), m_inverse.data(), entries);
}

const CandidateSpace& CandidateSpaceFor(int bits, uint32_t bound) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<CandidateSpace>> spaces;
  std::lock_guard lock(mu);
  for (const auto& space : spaces) {
    if (space->bits == bits && space->table->bound == bound) return *space;
  }
  spaces.push_back(std::make_unique<CandidateSpace>(bits, bound));
  return *spaces.back();
}

// Bytes from the secure random source, which the taint check marks secret.
bool DrawSecret(std::span<uint8_t> out) {
  if (RAND_priv_bytes_ex(nullptr, out.data(), out.size(), 0) != 1) return false;
  MarkSecret(out.data(), out.size());
  return true;
}

// a += b * factor on numbers of a.size() words; the result must fit.
void AddMultiple(std::span<uint64_t> a, std::span<const uint64_t> b, uint64_t factor) {
  uint64_t carry = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const Uint128 sum = Uint128{b[i]} * factor + a[i] + carry;
    a[i] = static_cast<uint64_t>(sum);
    carry = static_cast<uint64_t>(sum >> 64);
  }
}

// a -= b * 2^shift (shift < 64) when that is not negative, else leaves a;
// the same work either way.
void SubtractShiftedIfNotBelow(std::span<uint64_t> a, std::span<const uint64_t> b, int shift,
                               std::span<uint64_t> scratch) {
  uint64_t borrow = 0, previous = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const uint64_t word = shift == 0 ? b[i] : (b[i] << shift | previous >> (64 - shift));
    previous = b[i];
    const Uint128 difference = Uint128{a[i]} - word - borrow;
    scratch[i] = static_cast<uint64_t>(difference);
    borrow = static_cast<uint64_t>(difference >> 64) & 1;
  }
  const uint64_t keep = MaskIf(borrow != 0);
  for (size_t i = 0; i < a.size(); ++i) a[i] = (a[i] & keep) | (scratch[i] & ~keep);
}

// Whether p divides t + w[i] for an entry i: 1 if so for any entry, else 0.
// Every entry is read and tested whatever the outcome; the loop is simple
// enough for the compiler to run it on vectors, in the widest form the
// processor has.
PEMWRIGHT_VECTOR_CLONES uint32_t TrialHit(uint32_t t, const uint32_t* w, const uint32_t* inverse,
                                          const uint32_t* limit, size_t count) {
  uint32_t hit = 0;
  for (size_t i = 0; i < count; ++i)
    hit |= static_cast<uint32_t>(static_cast<uint32_t>((t + w[i]) * inverse[i]) <= limit[i]);
  return hit;
}

// The state of the search for one prime: k, base * M + k, and per trial
// entry w = p - z_p, all secret and wiped when done.
class PrimeDraw {
 public:
  explicit PrimeDraw(const CandidateSpace& space)
      : space_(space),
        sum_(space.words),
        scratch_(space.words),
        start_(space.words),
        candidate_(space.words),
        remainders_(space.table->primes.size()),
        w_(space.trial_index.size()),
        residues_(8 * (space.unit_primes.size() + 1)),
        offsets_(8 * kOffsetsPerDraw) {}

  // Draws k and prepares the trial division for it. False when the random
  // source failed.
  bool Start() {
    const CandidateSpace& space = space_;
    if (!DrawSecret(residues_.span())) return false;
    std::fill(sum_.span().begin(), sum_.span().end(), uint64_t{0});
    for (size_t i = 0; i <= space.unit_primes.size(); ++i) {
      uint64_t r;
      std::memcpy(&r, residues_.data() + 8 * i, 8);
      // A non-zero residue modulo p, uniform to within 2^-40, or an odd one
      // modulo 2^j.
      const uint64_t residue =
          i < space.unit_primes.size()
              ? 1 + static_cast<uint64_t>((Uint128{r} * (space.unit_primes[i] - 1)) >> 64)
              : (r & ((uint64_t{1} << space.two_power) - 1)) | 1;
      AddMultiple(sum_.span(), space.basis[i], residue);
    }
    // k = the sum mod M, by subtracting M * 2^s where it fits, s going down.
    for (int s = space.reduction_shifts; s >= 0; --s) {
      // M * 2^s, as M * 2^(s mod 64) one word up per 64.
      const size_t up = static_cast<size_t>(s) / 64;
      std::span<uint64_t> high = sum_.span().subspan(up);
      SubtractShiftedIfNotBelow(high, std::span<const uint64_t>(space.m).first(high.size()), s % 64,
                                scratch_.span());
    }
    // base * M + k, and its remainders.
    std::copy(space.base.begin(), space.base.end(), start_.span().begin());
    AddMultiple(start_.span(), sum_.span(), 1);
    RemaindersModTable(start_.span(), remainders_.span(), *space.table);
    // z = -(start - offset) / M mod p, and w = p - z, in [1, p].
    for (size_t i = 0; i < w_.size(); ++i) {
      const size_t index = space.trial_index[i];
      const uint32_t p = space.table->primes[index];
      const uint64_t reciprocal = space.table->reciprocals[index];
      uint64_t a = remainders_.data()[index] + p - space.trial_offset[i];
      a -= p & MaskIf(a >= p);
      const uint64_t z = ReduceSmall((p - a) * space.m_inverse[i], p, reciprocal);
      w_.data()[i] = static_cast<uint32_t>(p - z);
    }
    next_offset_ = kOffsetsPerDraw;
    return true;
  }

  // Draws the next candidate's t and divides it by the table. Returns 1 when
  // it passed, 0 when a prime of the table divides it (or it is 1 mod e), -1
  // when the random source failed.
  int Next() {
    if (next_offset_ == kOffsetsPerDraw) {
      if (!DrawSecret(offsets_.span())) return -1;
      next_offset_ = 0;
    }
    uint64_t r;
    std::memcpy(&r, offsets_.data() + 8 * next_offset_++, 8);
    t_ = static_cast<uint32_t>((Uint128{r} * space_.range) >> 64);
    const uint32_t hit = TrialHit(t_, w_.data(), space_.inverse32.data(), space_.limit32.data(), w_.size());
    // The candidate's verdict: rejected ones may be seen to be rejected.
    return Declassified(hit) ? 0 : 1;
  }

  // The candidate that Next() passed last: base * M + k + t * M.
  bool Candidate(BIGNUM* out) {
    std::copy(start_.span().begin(), start_.span().end(), candidate_.span().begin());
    AddMultiple(candidate_.span(), space_.m, t_);
    return BN_lebin2bn(reinterpret_cast<const unsigned char*>(candidate_.data()),
                       static_cast<int>(8 * candidate_.size()), out) != nullptr;
  }

  void Wipe() {
    sum_.Wipe();
    scratch_.Wipe();
    start_.Wipe();
    candidate_.Wipe();
    remainders_.Wipe();
    w_.Wipe();
    residues_.Wipe();
    offsets_.Wipe();
    OPENSSL_cleanse(&t_, sizeof t_);
  }

 private:
  static constexpr size_t kOffsetsPerDraw = 64;

  const CandidateSpace& space_;
  WipedBuffer<uint64_t> sum_, scratch_, start_, candidate_;
  WipedBuffer<uint32_t> remainders_, w_;
  WipedBuffer<uint8_t> residues_, offsets_;
  size_t next_offset_ = kOffsetsPerDraw;
  uint32_t t_ = 0;
};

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
        space_(CandidateSpaceFor(bits, options.trial_bound)),
        fallback_(fallback) {}

  ScreenPath screen_path() const { return screen_path_; }
  const Base2Screen& screen() const { return screen_; }
  const Base2Screen& fallback_screen() const { return fallback_screen_; }
  const CandidateSpace& space() const { return space_; }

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
      if (failure_.ok()) failure_ = base::MakeError(std::move(message));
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
        if (failure_.ok()) failure_ = std::move(far_apart).error();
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
    if (!failure_.ok()) return failure_.error();
    if (was_cancelled_.load()) return base::MakeError(kPrimeSearchCancelled);
    return base::MakeError(kSearchFailed);
  }

 private:
  const int bits_;
  const std::function<bool()>& cancelled_;
  const ScreenPath screen_path_;
  const Base2Screen& screen_;
  const Base2Screen& fallback_screen_;
  const CandidateSpace& space_;
  std::atomic<bool> fallback_;
  std::atomic<bool> fell_back_{false};
  std::atomic<uint64_t> since_pass_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> was_cancelled_{false};
  std::mutex mu_;
  std::vector<SecretBignumPtr> found_;
  base::Status failure_;
};

// One base-2 screen of a search thread: its tester's own, or the test seam
// that takes its place.
class ThreadScreen {
 public:
  ThreadScreen(PrimeTester& tester, const Base2Screen& replacement)
      : tester_(tester), replacement_(replacement) {}

  // How many candidates of `bits` bits one call should get.
  size_t Width(int bits) const { return replacement_ ? 2 : static_cast<size_t>(tester_.ScreenWidth(bits)); }

  base::Status Run(std::span<const BIGNUM* const> w, std::span<bool> passed) const {
    return replacement_ ? replacement_(w, passed) : tester_.ScreenBase2(w, passed);
  }

 private:
  PrimeTester& tester_;
  const Base2Screen& replacement_;
};

// Draws candidates for one prime until one passes the base-2 round, and
// offers it: on screens[0], or on screens[1] once the search has fallen
// back. Where the screen takes two at once, the survivors of the trial
// division go in pairs; the first of a pair that passes wins. Returns false
// when the search stopped, or this thread failed and said so.
bool SearchOnePrime(SharedSearch& shared, const ThreadScreen (&screens)[2], PrimeDraw& draw, int bits,
                    PrimeSearchStats& stats) {
  SecretBignumPtr candidates[2] = {NewSecretBignum(), NewSecretBignum()};
  if (!candidates[0] || !candidates[1]) {
    shared.Fail(ossl::ErrorText(kSearchFailed));
    return false;
  }
  for (;;) {
    const ThreadScreen& screen = screens[shared.fallback() ? 1 : 0];
    const size_t width = screen.Width(bits);
    size_t taken = 0;
    while (taken < width) {
      if (shared.ShouldStop()) return false;
      ++stats.candidates;
      const int passed = draw.Next();
      if (passed < 0) {
        shared.Fail(ossl::ErrorText(kSearchFailed));
        return false;
      }
      if (passed == 0) continue;
      if (!draw.Candidate(candidates[taken].get())) {
        shared.Fail(ossl::ErrorText(kSearchFailed));
        return false;
      }
      ++taken;
    }

    stats.screened += taken;
    if (!shared.CountScreened(taken)) return false;
    const BIGNUM* numbers[2] = {candidates[0].get(), candidates[1].get()};
    bool passed[2] = {false, false};
    if (base::Status status = screen.Run(std::span(numbers, taken), std::span(passed, taken)); !status.ok()) {
      shared.Fail(status.error().message);
      return false;
    }
    for (size_t k = 0; k < taken; ++k) {
      // The candidate's verdict.
      if (!Declassified(passed[k])) continue;
      ++stats.probable_primes;
      shared.Offer(std::move(candidates[k]));
      return true;
    }
  }
}

// Draws a fresh k for each prime and offers each candidate that passes the
// base-2 round, until the shared search stops.
void SearchUntilStopped(SharedSearch& shared, int bits, PrimeSearchStats& stats) {
  auto tester = PrimeTester::Create(shared.screen_path());
  if (!tester.ok()) return shared.Fail(tester.error().message);
  auto fallback_tester = PrimeTester::Create(ScreenPath::kOpenSsl);
  if (!fallback_tester.ok()) return shared.Fail(fallback_tester.error().message);
  const ThreadScreen screens[2] = {ThreadScreen(*tester, shared.screen()),
                                   ThreadScreen(*fallback_tester, shared.fallback_screen())};
  PrimeDraw draw(shared.space());
  while (!shared.ShouldStop()) {
    if (!draw.Start()) return shared.Fail(ossl::ErrorText(kSearchFailed));
    ++stats.starts;
    const bool go_on = SearchOnePrime(shared, screens, draw, bits, stats);
    draw.Wipe();
    if (!go_on) return;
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
  // Public: every candidate has the bit length that the search seeks.
  const int bits = Declassified(BN_num_bits(w[0]));
  // Both numbers as 64-bit words, least significant first, wiped after use.
  struct Words {
    alignas(64) uint64_t words[2][kIfmaWords];
    ~Words() { OPENSSL_cleanse(words, sizeof words); }
  } numbers;
  IfmaNumber spans[2] = {IfmaNumber(numbers.words[0]), IfmaNumber(numbers.words[1])};
  for (size_t i = 0; i < w.size(); ++i) {
    if (BN_bn2lebinpad(w[i], reinterpret_cast<unsigned char*>(numbers.words[i]), sizeof numbers.words[i]) <
        0) {
      return base::MakeError(ossl::ErrorText(kSearchFailed));
    }
  }
  bool verdicts[2] = {false, false};
  IfmaScreenBase2(spans, static_cast<int>(w.size()), bits, verdicts);
  for (size_t i = 0; i < w.size(); ++i) passed[i] = verdicts[i];
  return {};
}

}  // namespace

PrimeSearchStats& PrimeSearchStats::operator+=(const PrimeSearchStats& other) {
  starts += other.starts;
  candidates += other.candidates;
  screened += other.screened;
  probable_primes += other.probable_primes;
  confirm_rounds += other.confirm_rounds;
  fallbacks += other.fallbacks;
  return *this;
}

std::span<const uint32_t> SmallPrimes(uint32_t bound) { return TrialTableFor(bound).primes; }

void ComputeRemainders(std::span<const uint64_t> x, std::span<uint32_t> remainders, uint32_t bound) {
  RemaindersModTable(x, remainders, TrialTableFor(bound));
}

CandidateLayout CandidateLayoutFor(int bits, uint32_t bound) {
  const CandidateSpace& space = CandidateSpaceFor(bits, bound);
  return {space.m, space.base, space.range, space.unit_primes.empty() ? 0 : space.unit_primes.back()};
}

base::Result<std::vector<CandidateDraw>> DrawCandidates(int bits, size_t count, uint32_t bound) {
  const CandidateSpace& space = CandidateSpaceFor(bits, bound);
  PrimeDraw draw(space);
  if (!draw.Start()) return base::MakeError(ossl::ErrorText(kSearchFailed));
  std::vector<CandidateDraw> out;
  for (size_t i = 0; i < count; ++i) {
    const int passed = draw.Next();
    if (passed < 0) return base::MakeError(ossl::ErrorText(kSearchFailed));
    CandidateDraw one{BignumPtr(BN_new()), passed == 1};
    if (!one.number || !draw.Candidate(one.number.get()))
      return base::MakeError(ossl::ErrorText(kSearchFailed));
    out.push_back(std::move(one));
  }
  return out;
}

bool ScreenPassesSelfTest(const Base2Screen& screen) {
  constexpr size_t kCount = std::size(kKnownAnswers);
  BignumPtr numbers[kCount + 1];
  for (size_t i = 0; i <= kCount; ++i) {
    BIGNUM* number = nullptr;
    if (BN_hex2bn(&number, i < kCount ? kKnownAnswers[i].hex : kSmallKnownAnswer.hex) == 0) return false;
    numbers[i].reset(number);
  }
  // Each number alone, and in the first place of a pair with the next one of
  // its size, so that it also takes the second place once. The verdicts
  // start out wrong, so that a screen that leaves one unset fails.
  for (size_t i = 0; i <= kCount; ++i) {
    const size_t j = i == kCount ? i : (i + 1) % kCount;
    const bool expected[2] = {i < kCount ? kKnownAnswers[i].passes : kSmallKnownAnswer.passes,
                              j < kCount ? kKnownAnswers[j].passes : kSmallKnownAnswer.passes};
    const BIGNUM* alone[1] = {numbers[i].get()};
    const BIGNUM* pair[2] = {numbers[i].get(), numbers[j].get()};
    bool passed[2] = {!expected[0], !expected[1]};
    if (!screen(alone, std::span(passed, 1)).ok() || passed[0] != expected[0]) return false;
    passed[0] = !expected[0];
    if (!screen(pair, passed).ok() || passed[0] != expected[0] || passed[1] != expected[1]) return false;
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

const char* ScreenPathName(ScreenPath path) { return path == ScreenPath::kIfma ? "AVX-512 IFMA" : "OpenSSL"; }

base::Result<PrimeTester> PrimeTester::Create(ScreenPath path) {
  PrimeTester tester;
  tester.path_ = path == ScreenPath::kIfma && DefaultScreenPath() == ScreenPath::kIfma ? ScreenPath::kIfma
                                                                                       : ScreenPath::kOpenSsl;
  tester.ctx_.reset(BN_CTX_secure_new());
  tester.mont_.reset(BN_MONT_CTX_new());
  SecretBignumPtr* numbers[] = {&tester.w_, &tester.w_minus_1_, &tester.d_,
                                &tester.y_, &tester.one_mont_,  &tester.minus_one_mont_};
  for (SecretBignumPtr* number : numbers) {
    *number = NewSecretBignum();
    if (!*number) return base::MakeError(ossl::ErrorText(kSearchFailed));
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
  // s, found without a branch on the bits of w, is public: every round
  // shows it by its count of squarings.
  struct Words {
    uint64_t v[kMaxPrimeBits / 64 + 1];
    ~Words() { OPENSSL_cleanse(v, sizeof v); }
  } words;
  // The number's length is public: the search's candidates all have the
  // bit length it seeks.
  const int size = Declassified(BN_num_bytes(w_minus_1_.get()));
  if (size > static_cast<int>(sizeof words.v) ||
      BN_bn2lebinpad(w_minus_1_.get(), reinterpret_cast<unsigned char*>(words.v),
                     static_cast<int>(sizeof words.v)) < 0) {
    return base::MakeError(kSearchFailed);
  }
  s_ = Declassified(
      CountTrailingZeros(std::span<const uint64_t>(words.v, (static_cast<size_t>(size) + 7) / 8)));
  if (!BN_rshift(d_.get(), w_minus_1_.get(), s_) || !BN_MONT_CTX_set(mont_.get(), w_.get(), ctx_.get()) ||
      !BN_to_montgomery(one_mont_.get(), BN_value_one(), mont_.get(), ctx_.get()) ||
      !BN_to_montgomery(minus_one_mont_.get(), w_minus_1_.get(), mont_.get(), ctx_.get())) {
    return base::MakeError(ossl::ErrorText(kSearchFailed));
  }
  return {};
}

base::Result<bool> PrimeTester::Round(const BIGNUM* base) {
  // y = base^d, then up to s - 1 squarings: w passes when y starts at 1 or
  // meets w - 1; reaching 1 in another way, or never meeting w - 1, proves
  // it composite.
  if (!BN_mod_exp_mont_consttime(y_.get(), base, d_.get(), w_.get(), ctx_.get(), mont_.get()) ||
      !BN_to_montgomery(y_.get(), y_.get(), mont_.get(), ctx_.get())) {
    return base::MakeError(ossl::ErrorText(kSearchFailed));
  }
  // Each comparison's outcome is the round's verdict or the count of its
  // squarings, which the round shows anyway.
  if (Declassified(BN_cmp(y_.get(), one_mont_.get()) == 0) ||
      Declassified(BN_cmp(y_.get(), minus_one_mont_.get()) == 0)) {
    return true;
  }
  for (int j = 1; j < s_; ++j) {
    if (!BN_mod_mul_montgomery(y_.get(), y_.get(), y_.get(), mont_.get(), ctx_.get())) {
      return base::MakeError(ossl::ErrorText(kSearchFailed));
    }
    if (Declassified(BN_cmp(y_.get(), minus_one_mont_.get()) == 0)) return true;
    if (Declassified(BN_cmp(y_.get(), one_mont_.get()) == 0)) return false;
  }
  return false;
}

int PrimeTester::ScreenWidth(int bits) const {
  return path_ == ScreenPath::kIfma && bits >= kIfmaMinBits && bits <= kIfmaMaxBits ? 2 : 1;
}

base::Result<bool> PrimeTester::ScreenBase2(const BIGNUM* w) {
  bool passed[1] = {false};
  if (base::Status status = ScreenBase2(std::span(&w, 1), passed); !status.ok())
    return std::move(status).error();
  return passed[0];
}

base::Status PrimeTester::ScreenBase2(std::span<const BIGNUM* const> w, std::span<bool> passed) {
  assert(w.size() == passed.size() && (w.size() == 1 || w.size() == 2));
  // Public: every candidate has the bit length that the search seeks.
  const int bits = Declassified(BN_num_bits(w[0]));
  const bool same_size = w.size() == 1 || Declassified(BN_num_bits(w[1])) == bits;
  if (ScreenWidth(bits) == 1 || !same_size) {
    for (size_t i = 0; i < w.size(); ++i) {
      if (ScreenWidth(Declassified(BN_num_bits(w[i]))) == 2) {
        if (base::Status status = ScreenBase2(w.subspan(i, 1), passed.subspan(i, 1)); !status.ok())
          return status;
        continue;
      }
      if (base::Status status = Prepare(w[i]); !status.ok()) return status;
      auto round = Round(two_.get());
      if (!round.ok()) return std::move(round).error();
      passed[i] = *round;
    }
    return {};
  }
  return IfmaScreen(w, passed);
}

base::Result<bool> PrimeTester::Confirm(const BIGNUM* w, int rounds) {
  if (base::Status status = Prepare(w); !status.ok()) return std::move(status).error();
  SecretBignumPtr range = NewSecretBignum();
  SecretBignumPtr base = NewSecretBignum();
  if (!range || !base || !BN_sub(range.get(), w, BN_value_one()) || !BN_sub_word(range.get(), 2)) {
    return base::MakeError(ossl::ErrorText(kSearchFailed));
  }
  for (int i = 0; i < rounds; ++i) {
    // base in [0, w - 4], moved to [2, w - 2].
    if (!BN_priv_rand_range_ex(base.get(), range.get(), 0, ctx_.get()) || !BN_add_word(base.get(), 2)) {
      return base::MakeError(ossl::ErrorText(kSearchFailed));
    }
    auto passed = Round(base.get());
    if (!passed.ok() || !*passed) return passed;
  }
  return true;
}

base::Result<bool> FarApart(const BIGNUM* a, const BIGNUM* b, int bits) {
  SecretBignumPtr diff = NewSecretBignum();
  BignumPtr bound(BN_new());
  if (!diff || !bound || !BN_sub(diff.get(), a, b) || !BN_set_bit(bound.get(), bits - 100)) {
    return base::MakeError(ossl::ErrorText(kSearchFailed));
  }
  BN_set_negative(diff.get(), 0);
  // The pair's verdict: a prime too close to the other is dropped.
  return Declassified(BN_cmp(diff.get(), bound.get()) > 0);
}

int ConfirmRounds(int bits) {
  if (bits >= 1536) return 4;
  if (bits >= 1024) return 5;
  return 8;
}

base::Result<std::pair<SecretBignumPtr, SecretBignumPtr>> FindPrimePair(int bits,
                                                                        const PrimeSearchOptions& options) {
  if (bits < 512) return base::MakeError("rsa: prime size too small");
  if (bits > kMaxPrimeBits) return base::MakeError("rsa: prime size too large");
  if (options.trial_bound < kMinTrialBound || options.trial_bound > kMaxTrialBound) {
    return base::MakeError(kTrialBoundOutOfRange);
  }
  // Built here, so that neither search thread waits for the other to build it.
  CandidateSpaceFor(bits, options.trial_bound);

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
