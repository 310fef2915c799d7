#include "pki/rsa/ifma_modexp.h"

#include <cassert>
#include <cstdlib>

#include "pki/rsa/constant_time.h"
#include "pki/rsa/ifma_modexp_internal.h"

#if defined(PEMWRIGHT_IFMA_MODEL)

// Tests build this file a second time on a scalar model of the intrinsics,
// from the header that the macro names, with the public functions in
// pki::rsa::model; so the arithmetic runs on every processor. Nothing here
// may then use the AVX-512 instructions themselves.
#include PEMWRIGHT_IFMA_MODEL
#include <openssl/crypto.h>
using namespace ifma_model;  // the model stands in for <immintrin.h>
#define PW_IFMA
#define PW_IFMA_INLINE __attribute__((always_inline)) inline
#define PW_IFMA_ARITHMETIC 1
#define PW_IFMA_MODEL_BEGIN namespace model {
#define PW_IFMA_MODEL_END }

#elif defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>
#include <openssl/crypto.h>

// Every function that uses AVX-512 carries this attribute, so that the rest
// of the program (and every inline function from a header instantiated in
// this file) stays baseline x86-64; callers check IfmaSupported() first.
#define PW_IFMA __attribute__((target("avx512f,avx512vl,avx512ifma")))
#define PW_IFMA_INLINE __attribute__((target("avx512f,avx512vl,avx512ifma"), always_inline)) inline
#define PW_IFMA_ARITHMETIC 1
#define PW_IFMA_MODEL_BEGIN
#define PW_IFMA_MODEL_END

// g++ 12 takes the deliberately undefined values inside some AVX-512
// intrinsics for uninitialised variables once they are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#endif

#if defined(PW_IFMA_ARITHMETIC)

namespace pki::rsa {
PW_IFMA_MODEL_BEGIN
namespace {

// Numbers below 2^2080 as 40 limbs of 52 bits, least significant first, five
// 512-bit registers of eight limbs. R = 2^2080 is more than four times any
// modulus below 2^2048, so the Montgomery product of two numbers below 2m is
// again below 2m without a final subtraction.
constexpr int kLimbs = 40;
constexpr int kRegs = 5;
constexpr int kLimbBits = 52;
constexpr uint64_t kLimbMask = (uint64_t{1} << kLimbBits) - 1;
constexpr int kRBits = kLimbs * kLimbBits;

// Fixed windows of five exponent bits over all 2048 bits, whatever the
// exponent's length: 410 windows, 2045 squarings and 409 multiplications.
constexpr int kWindowBits = 5;
constexpr int kTableSize = 1 << kWindowBits;
constexpr int kExpBits = 2048;
constexpr int kWindows = (kExpBits + kWindowBits - 1) / kWindowBits;

struct alignas(64) Limbs {
  uint64_t v[kLimbs];
};

// Per number of a pass: the modulus, -m^-1 mod 2^52, and the table of
// base^v in Montgomery form for v < kTableSize.
struct alignas(64) Modulus {
  Limbs m;
  uint64_t k0;
};

template <typename T>
void Wipe(T& secret) {
  OPENSSL_cleanse(&secret, sizeof secret);
}

void ToLimbs(IfmaNumber x, Limbs& out) {
  for (int i = 0; i < kLimbs; ++i) {
    const int bit = kLimbBits * i;
    const int word = bit / 64;
    const int offset = bit % 64;
    uint64_t v = x[word] >> offset;
    if (offset > 64 - kLimbBits && word + 1 < static_cast<int>(kIfmaWords)) {
      v |= x[word + 1] << (64 - offset);
    }
    out.v[i] = v & kLimbMask;
  }
}

// For x < 2^2048.
void FromLimbs(const Limbs& x, std::span<uint64_t, kIfmaWords> out) {
  for (uint64_t& word : out) word = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const int bit = kLimbBits * i;
    const int word = bit / 64;
    const int offset = bit % 64;
    out[word] |= x.v[i] << offset;
    if (offset > 64 - kLimbBits && word + 1 < static_cast<int>(kIfmaWords)) {
      out[word + 1] |= x.v[i] >> (64 - offset);
    }
  }
}

// -m^-1 mod 2^52 for odd m, by Newton's iteration: each step doubles the
// number of correct low bits, and m is its own inverse modulo 8.
uint64_t MontgomeryFactor(uint64_t m0) {
  uint64_t inverse = m0;
  for (int i = 0; i < 5; ++i) inverse *= 2 - m0 * inverse;
  return (0 - inverse) & kLimbMask;
}

// x = x - m when x >= m, for normalised x < 2m: the difference is computed
// and kept or dropped by a mask, never by a branch.
void SubtractIfNotBelow(Limbs& x, const Limbs& m) {
  Limbs difference;
  uint64_t borrow = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const uint64_t t = x.v[i] - m.v[i] - borrow;
    borrow = t >> 63;
    difference.v[i] = t & kLimbMask;
  }
  const uint64_t keep_x = ValueBarrier(0 - borrow);
  for (int i = 0; i < kLimbs; ++i) {
    x.v[i] = (x.v[i] & keep_x) | (difference.v[i] & ~keep_x);
  }
  Wipe(difference);
}

// x = 2x mod m for x < m.
void DoubleMod(Limbs& x, const Limbs& m) {
  uint64_t carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const uint64_t t = x.v[i] << 1 | carry;
    carry = t >> kLimbBits;
    x.v[i] = t & kLimbMask;
  }
  SubtractIfNotBelow(x, m);
}

// out = m - x for x <= m.
void Negate(const Limbs& x, const Limbs& m, Limbs& out) {
  uint64_t borrow = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const uint64_t t = m.v[i] - x.v[i] - borrow;
    borrow = t >> 63;
    out.v[i] = t & kLimbMask;
  }
}

// Constant-time comparison; the result itself is the verdict of the round,
// or tells at which squaring the round met -1, and so is public.
bool Equal(const Limbs& a, const Limbs& b) {
  uint64_t difference = 0;
  for (int i = 0; i < kLimbs; ++i) difference |= a.v[i] ^ b.v[i];
  return Declassified(difference == 0);
}

// R mod m, for m of `m_bits` bits: 2^(m_bits - 1) < m doubled up to 2^2080.
void MontgomeryOne(const Limbs& m, int m_bits, Limbs& one) {
  for (uint64_t& limb : one.v) limb = 0;
  one.v[(m_bits - 1) / kLimbBits] = uint64_t{1} << ((m_bits - 1) % kLimbBits);
  for (int bit = m_bits - 1; bit < kRBits; ++bit) DoubleMod(one, m);
}

// The exponent's window k: bits 5k to 5k + 4.
uint64_t Window(const uint64_t* exp, int k) {
  const int bit = kWindowBits * k;
  const int word = bit / 64;
  const int offset = bit % 64;
  uint64_t v = exp[word] >> offset;
  if (offset > 64 - kWindowBits && word + 1 < static_cast<int>(kIfmaWords)) {
    v |= exp[word + 1] << (64 - offset);
  }
  return v & (kTableSize - 1);
}

// r[n] = a[n] * b[n] / R mod m[n] (below 2m) for N independent numbers, each
// of a and b normalised and below 2m; r may be a or b.
//
// Word-by-word Montgomery multiplication, a limb of a at a time: the low
// halves of a_i * b and q * m go into the accumulator, which then drops its
// lowest limb (zero modulo 2^52 by the choice of q) by moving every limb one
// lane down; the high halves then land on the limbs they belong to. Limbs of
// the accumulator collect at most 160 products' halves below 2^52 each, so
// 64-bit lanes never overflow.
//
// Only the lowest limb decides q, so the chain from one q to the next is
// kept short: the products with a_i, which do not depend on q, are formed
// beside it (the high halves of a_i * b are added one step late, together
// with the low halves of a_(i+1) * b), and q comes from the lowest limb
// without leaving the vector registers. The N chains are independent, so the
// processor overlaps one's latency with the other's work.
template <int N>
PW_IFMA_INLINE void MontMul(Limbs* r, const Limbs* a, const Limbs* b, const Modulus* mod) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i bv[N][kRegs], mv[N][kRegs], acc[N][kRegs], high_a[N][kRegs], k0[N];
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
    k0[n] = _mm512_set1_epi64(static_cast<long long>(mod[n].k0));
#pragma GCC unroll 8
    for (int j = 0; j < kRegs; ++j) {
      bv[n][j] = _mm512_load_si512(b[n].v + 8 * j);
      mv[n][j] = _mm512_load_si512(mod[n].m.v + 8 * j);
      acc[n][j] = zero;
      high_a[n][j] = zero;
    }
  }
  for (int i = 0; i < kLimbs; ++i) {
#pragma GCC unroll 8
    for (int n = 0; n < N; ++n) {
      const __m512i ai = _mm512_set1_epi64(static_cast<long long>(a[n].v[i]));
#pragma GCC unroll 8
      for (int j = 0; j < kRegs; ++j) {
        acc[n][j] = _mm512_add_epi64(acc[n][j], _mm512_madd52lo_epu64(high_a[n][j], ai, bv[n][j]));
        high_a[n][j] = _mm512_madd52hi_epu64(zero, ai, bv[n][j]);
      }
      const __m512i low = _mm512_broadcastq_epi64(_mm512_castsi512_si128(acc[n][0]));
      const __m512i q = _mm512_madd52lo_epu64(zero, low, k0[n]);
      __m512i high_q[kRegs];
#pragma GCC unroll 8
      for (int j = 0; j < kRegs; ++j) {
        acc[n][j] = _mm512_madd52lo_epu64(acc[n][j], q, mv[n][j]);
        high_q[j] = _mm512_madd52hi_epu64(zero, q, mv[n][j]);
      }
      const __m512i carry = _mm512_srli_epi64(acc[n][0], kLimbBits);
#pragma GCC unroll 8
      for (int j = 0; j < kRegs - 1; ++j) acc[n][j] = _mm512_alignr_epi64(acc[n][j + 1], acc[n][j], 1);
      acc[n][kRegs - 1] = _mm512_alignr_epi64(zero, acc[n][kRegs - 1], 1);
      acc[n][0] = _mm512_mask_add_epi64(acc[n][0], 1, acc[n][0], carry);
#pragma GCC unroll 8
      for (int j = 0; j < kRegs; ++j) acc[n][j] = _mm512_add_epi64(acc[n][j], high_q[j]);
    }
  }
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
#pragma GCC unroll 8
    for (int j = 0; j < kRegs; ++j) acc[n][j] = _mm512_add_epi64(acc[n][j], high_a[n][j]);
  }

  // Normalisation. First every limb's carry (below 2^8) moves one limb up;
  // then a limb can exceed 2^52 - 1 by at most 2^8, so it passes on at most
  // one more carry, which ripples through limbs that are all ones. Those
  // carries come out of one addition on 40-bit masks: the carry into each
  // limb is ((G << 1) + P) ^ P for the limbs G that overflow and the limbs P
  // that are all ones.
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kLimbMask));
  const __m512i one = _mm512_set1_epi64(1);
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
    __m512i carry[kRegs];
#pragma GCC unroll 8
    for (int j = 0; j < kRegs; ++j) {
      carry[j] = _mm512_srli_epi64(acc[n][j], kLimbBits);
      acc[n][j] = _mm512_and_si512(acc[n][j], mask);
    }
    uint64_t generate = 0, propagate = 0;
#pragma GCC unroll 8
    for (int j = 0; j < kRegs; ++j) {
      const __m512i below = j == 0 ? zero : carry[j - 1];
      acc[n][j] = _mm512_add_epi64(acc[n][j], _mm512_alignr_epi64(carry[j], below, 7));
      generate |= uint64_t{_mm512_cmpgt_epu64_mask(acc[n][j], mask)} << (8 * j);
      propagate |= uint64_t{_mm512_cmpeq_epu64_mask(acc[n][j], mask)} << (8 * j);
    }
    const uint64_t carry_in = ((generate << 1) + propagate) ^ propagate;
#pragma GCC unroll 8
    for (int j = 0; j < kRegs; ++j) {
      const __mmask8 lanes = static_cast<__mmask8>(carry_in >> (8 * j));
      acc[n][j] = _mm512_and_si512(_mm512_mask_add_epi64(acc[n][j], lanes, acc[n][j], one), mask);
      _mm512_store_si512(r[n].v + 8 * j, acc[n][j]);
    }
  }
}

// out[n] = table[n][index[n]], reading every entry of every table.
template <int N>
PW_IFMA_INLINE void Select(Limbs* out, const Limbs (*table)[kTableSize], const uint64_t* index) {
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
    const __m512i wanted = _mm512_set1_epi64(static_cast<long long>(index[n]));
    __m512i chosen[kRegs];
    for (int j = 0; j < kRegs; ++j) chosen[j] = _mm512_setzero_si512();
    for (int v = 0; v < kTableSize; ++v) {
      const __mmask8 hit = _mm512_cmpeq_epi64_mask(wanted, _mm512_set1_epi64(v));
#pragma GCC unroll 8
      for (int j = 0; j < kRegs; ++j) {
        chosen[j] = _mm512_mask_load_epi64(chosen[j], hit, table[n][v].v + 8 * j);
      }
    }
    for (int j = 0; j < kRegs; ++j) _mm512_store_si512(out[n].v + 8 * j, chosen[j]);
  }
}

// y[n] = table[n][1]^exp[n] in Montgomery form, where table[n][v] holds the
// v-th power of the base and exp[n] has 32 words.
template <int N>
PW_IFMA void Exponentiate(Limbs* y, const Limbs (*table)[kTableSize], const uint64_t* const* exp,
                          const Modulus* mod) {
  uint64_t index[N];
  for (int n = 0; n < N; ++n) index[n] = Window(exp[n], kWindows - 1);
  Select<N>(y, table, index);
  Limbs factor[N];
  for (int k = kWindows - 2; k >= 0; --k) {
    for (int i = 0; i < kWindowBits; ++i) MontMul<N>(y, y, y, mod);
    for (int n = 0; n < N; ++n) index[n] = Window(exp[n], k);
    Select<N>(factor, table, index);
    MontMul<N>(y, y, factor, mod);
  }
  Wipe(factor);
  Wipe(index);
}

// y[n] = 2 y[n] when bit[n] is 1, unchanged when it is 0, for normalised
// y[n] below 2^2079: every limb moves up by bit[n] bits, taking the top bit
// of the limb below. Variable shifts take the same time for every count.
template <int N>
PW_IFMA_INLINE void ShiftLeft(Limbs* y, const uint64_t* bit) {
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kLimbMask));
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
    const __m512i up = _mm512_set1_epi64(static_cast<long long>(bit[n]));
    const __m512i down = _mm512_set1_epi64(static_cast<long long>(kLimbBits - bit[n]));
    __m512i below = _mm512_setzero_si512();
#pragma GCC unroll 8
    for (int j = 0; j < kRegs; ++j) {
      const __m512i x = _mm512_load_si512(y[n].v + 8 * j);
      const __m512i lower = _mm512_alignr_epi64(x, below, 7);
      _mm512_store_si512(y[n].v + 8 * j, _mm512_or_si512(_mm512_and_si512(_mm512_sllv_epi64(x, up), mask),
                                                         _mm512_srlv_epi64(lower, down)));
      below = x;
    }
  }
}

// y[n] = 2^exp[n] R mod m[n], fully reduced, for exponents below
// 2^(top_bit + 1); one[n] is R mod m[n].
//
// With the base 2 no table is needed: a squaring, then a doubling by a shift
// when the exponent's bit is set, bit by bit. The doubled value may reach
// 4m, which the next product still brings below 2m, as 16m < R.
template <int N>
PW_IFMA void PowerOfTwo(Limbs* y, const Limbs* one, const uint64_t* const* exp, const Modulus* mod,
                        int top_bit) {
  for (int n = 0; n < N; ++n) y[n] = one[n];
  uint64_t bit[N];
  for (int i = top_bit; i >= 0; --i) {
    MontMul<N>(y, y, y, mod);
    for (int n = 0; n < N; ++n) bit[n] = exp[n][i / 64] >> (i % 64) & 1;
    ShiftLeft<N>(y, bit);
  }
  for (int n = 0; n < N; ++n) {
    Limbs twice_m = mod[n].m;
    uint64_t carry = 0;
    for (uint64_t& limb : twice_m.v) {
      const uint64_t t = limb << 1 | carry;
      carry = t >> kLimbBits;
      limb = t & kLimbMask;
    }
    SubtractIfNotBelow(y[n], twice_m);
    SubtractIfNotBelow(y[n], mod[n].m);
    Wipe(twice_m);
  }
  Wipe(bit);
}

// One modulus m of `m_bits` bits: its limbs, its Montgomery factor, and R mod m.
void SetUpModulus(IfmaNumber m, int m_bits, Modulus& mod, Limbs& one) {
  ToLimbs(m, mod.m);
  mod.k0 = MontgomeryFactor(m[0]);
  MontgomeryOne(mod.m, m_bits, one);
}

// out = y / R mod m, below m: y taken out of Montgomery form (y becomes it).
PW_IFMA void FromMontgomery(Limbs& y, const Modulus& mod, std::span<uint64_t, kIfmaWords> out) {
  Limbs unit[1] = {};
  unit[0].v[0] = 1;
  MontMul<1>(&y, &y, unit, &mod);
  SubtractIfNotBelow(y, mod.m);
  FromLimbs(y, out);
}

template <int N>
PW_IFMA void ScreenBase2(const IfmaNumber* w, int bits, bool* passed) {
  Modulus mod[N];
  Limbs y[N], one[N], minus_one[N];
  uint64_t d[N][kIfmaWords];
  const uint64_t* exp[N];
  int s[N];
  for (int n = 0; n < N; ++n) {
    SetUpModulus(w[n], bits, mod[n], one[n]);
    // w - 1 = d * 2^s, s found without a branch on the bits of w. Like every
    // Miller-Rabin round, this one reveals s through the number of squarings
    // it does.
    uint64_t w_minus_1[kIfmaWords];
    for (size_t i = 0; i < kIfmaWords; ++i) w_minus_1[i] = w[n][i];
    w_minus_1[0] &= ~uint64_t{1};
    s[n] = Declassified(CountTrailingZeros(w_minus_1));
    Wipe(w_minus_1);
    const int words = s[n] / 64, shift = s[n] % 64;
    for (int i = 0; i < static_cast<int>(kIfmaWords); ++i) {
      const int from = i + words;
      uint64_t v = from < static_cast<int>(kIfmaWords) ? w[n][from] >> shift : 0;
      if (shift != 0 && from + 1 < static_cast<int>(kIfmaWords)) v |= w[n][from + 1] << (64 - shift);
      d[n][i] = v;
    }
    // The lowest bit of w - 1 is clear, so shifting w gives the same d.
    exp[n] = d[n];
    Negate(one[n], mod[n].m, minus_one[n]);
  }

  // d < 2^(bits - 1).
  PowerOfTwo<N>(y, one, exp, mod, bits - 2);

  // y = 2^d: w passes when y is 1 or -1, or becomes -1 within s - 1
  // squarings; reaching 1 first, or never meeting -1, proves it composite.
  bool decided[N];
  int max_s = 0;
  for (int n = 0; n < N; ++n) {
    passed[n] = Equal(y[n], one[n]) || Equal(y[n], minus_one[n]);
    decided[n] = passed[n] || s[n] == 1;
    if (s[n] > max_s) max_s = s[n];
  }
  for (int j = 1; j < max_s; ++j) {
    bool open = false;
    for (int n = 0; n < N; ++n) open = open || !decided[n];
    if (!open) break;
    MontMul<N>(y, y, y, mod);
    for (int n = 0; n < N; ++n) {
      if (decided[n]) continue;
      SubtractIfNotBelow(y[n], mod[n].m);
      if (Equal(y[n], minus_one[n])) {
        passed[n] = true;
        decided[n] = true;
      } else if (Equal(y[n], one[n]) || j + 1 == s[n]) {
        decided[n] = true;
      }
    }
  }
  Wipe(mod);
  Wipe(y);
  Wipe(one);
  Wipe(minus_one);
  Wipe(d);
}

#if !defined(PEMWRIGHT_IFMA_MODEL)
bool DetectIfma() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if (!(ecx & (1u << 27))) return false;  // OSXSAVE: the OS manages the extended state
  uint32_t xcr0_low = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  // SSE, AVX, opmask, the upper halves of ZMM0-15 and ZMM16-31 are saved.
  constexpr uint32_t kZmmState = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
  if ((xcr0_low & kZmmState) != kZmmState) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  constexpr uint32_t kAvx512F = 1u << 16, kAvx512Ifma = 1u << 21, kAvx512Vl = 1u << 31;
  constexpr uint32_t kNeeded = kAvx512F | kAvx512Ifma | kAvx512Vl;
  return (ebx & kNeeded) == kNeeded;
}
#endif

}  // namespace

#if defined(PEMWRIGHT_IFMA_MODEL)
bool IfmaSupported() { return true; }
#else
bool IfmaSupported() {
  static const bool supported = DetectIfma();
  return supported;
}
#endif

PW_IFMA void IfmaModExp(std::span<uint64_t, kIfmaWords> out, IfmaNumber base, IfmaNumber exp, IfmaNumber m,
                        int m_bits) {
  assert(IfmaSupported() && (m[0] & 1) && m_bits >= 2 && m_bits <= 2048);
  Modulus mod[1];
  Limbs one[1], rr[1];
  SetUpModulus(m, m_bits, mod[0], one[0]);

  // R^2 mod m: R * 2^65 by doubling R, then five squarings give
  // R * 2^(65 * 32) = R * 2^2080.
  rr[0] = one[0];
  for (int i = 0; i < 65; ++i) DoubleMod(rr[0], mod[0].m);
  for (int i = 0; i < 5; ++i) MontMul<1>(rr, rr, rr, mod);

  // table[v] = base^v R; any base below 2^2048 times a number below 2m
  // stays below R m, so the first product is below 2m as well.
  Limbs table[1][kTableSize];
  Limbs x[1];
  ToLimbs(base, x[0]);
  table[0][0] = one[0];
  MontMul<1>(&table[0][1], x, rr, mod);
  for (int v = 2; v < kTableSize; ++v) MontMul<1>(&table[0][v], &table[0][v - 1], &table[0][1], mod);

  Limbs y[1];
  const uint64_t* exps[1] = {exp.data()};
  Exponentiate<1>(y, table, exps, mod);

  FromMontgomery(y[0], mod[0], out);
  Wipe(mod);
  Wipe(one);
  Wipe(table);
  Wipe(x);
  Wipe(y);
  Wipe(rr);
}

PW_IFMA void IfmaPowerOfTwo(std::span<uint64_t, kIfmaWords> out, IfmaNumber exp, IfmaNumber m, int m_bits) {
  assert(IfmaSupported() && (m[0] & 1) && m_bits >= 2 && m_bits <= 2048);
  Modulus mod[1];
  Limbs one[1], y[1];
  SetUpModulus(m, m_bits, mod[0], one[0]);
  const uint64_t* exps[1] = {exp.data()};
  PowerOfTwo<1>(y, one, exps, mod, kExpBits - 1);
  FromMontgomery(y[0], mod[0], out);
  Wipe(mod);
  Wipe(one);
  Wipe(y);
}

void IfmaScreenBase2(const IfmaNumber* w, int count, int bits, bool* passed) {
  assert(IfmaSupported() && (count == 1 || count == 2) && bits >= 3 && bits <= 2048);
  if (count == 2) {
    ScreenBase2<2>(w, bits, passed);
  } else {
    ScreenBase2<1>(w, bits, passed);
  }
}

PW_IFMA_MODEL_END
}  // namespace pki::rsa

#else  // not x86-64: no IFMA, and the search never calls the functions below

namespace pki::rsa {

bool IfmaSupported() { return false; }

void IfmaModExp(std::span<uint64_t, kIfmaWords>, IfmaNumber, IfmaNumber, IfmaNumber, int) { std::abort(); }

void IfmaPowerOfTwo(std::span<uint64_t, kIfmaWords>, IfmaNumber, IfmaNumber, int) { std::abort(); }

void IfmaScreenBase2(const IfmaNumber*, int, int, bool*) { std::abort(); }

}  // namespace pki::rsa

#endif
