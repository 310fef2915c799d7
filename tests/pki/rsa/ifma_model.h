// A scalar model of the AVX-512 intrinsics that the IFMA exponentiation uses,
// lane by lane as the instruction set reference defines them, and the
// declarations of that exponentiation built a second time on the model (in
// pki::rsa::model). The tests link both builds: the model's runs on every
// processor, the real one where the processor has IFMA.
//
// The model's types and functions carry the intrinsics' own names inside the
// namespace ifma_model; only the file that is built on the model brings them
// into scope, so a test can include this header beside <immintrin.h> and
// compare the two. The intrinsics that take an immediate are macros in
// <immintrin.h> when the compiler does not optimise; the model's functions
// of those names are declared with their names in parentheses, which keeps
// the macros out of them.
#ifndef PEMWRIGHT_TESTS_PKI_RSA_IFMA_MODEL_H_
#define PEMWRIGHT_TESTS_PKI_RSA_IFMA_MODEL_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>

#include "pki/rsa/ifma_modexp_internal.h"

namespace ifma_model {

// Faults that the model can be told to make, for tests of what the key
// generation does with a screen that computes wrong results.
enum class Fault {
  kNone,
  // The high half of a 52-bit product loses the carry out of the low half
  // whenever bit 51 of the low half is set: one too small.
  kHighHalfCarryLost,
};
inline std::atomic<Fault> fault{Fault::kNone};

// Eight 64-bit lanes in a 512-bit register, two in a 128-bit one, and one
// bit per lane in an opmask register.
struct __m512i {
  uint64_t lane[8];
};
struct __m128i {
  uint64_t lane[2];
};
using __mmask8 = unsigned char;

constexpr uint64_t kLow52 = (uint64_t{1} << 52) - 1;
__extension__ typedef unsigned __int128 Uint128;

// All ones when bit 0 of `bit` is set, else zero, hidden from the optimiser
// so that selections by it stay arithmetic: the model takes the same path
// whatever the lanes hold, as the instructions do (the secret-taint check
// runs the exponentiation on this model).
inline uint64_t LaneMask(uint64_t bit) {
  uint64_t mask = 0 - (bit & 1);
  __asm__("" : "+r"(mask));
  return mask;
}

inline uint64_t Select(uint64_t mask, uint64_t if_set, uint64_t if_clear) {
  return (if_set & mask) | (if_clear & ~mask);
}

template <typename Op>
inline __m512i PerLane(Op op) {
  __m512i r;
  for (int i = 0; i < 8; ++i) r.lane[i] = op(i);
  return r;
}

template <typename Predicate>
inline __mmask8 MaskOf(Predicate predicate) {
  unsigned mask = 0;
  for (int i = 0; i < 8; ++i) mask |= static_cast<unsigned>(LaneMask(predicate(i)) & 1) << i;
  return static_cast<__mmask8>(mask);
}

inline __m512i _mm512_setzero_si512() { return __m512i{}; }

inline __m512i _mm512_set1_epi64(long long value) {
  return PerLane([&](int) { return static_cast<uint64_t>(value); });
}

// The aligned load and store: the address must be a multiple of 64.
inline __m512i _mm512_load_si512(const void* address) {
  __m512i r;
  std::memcpy(r.lane, address, sizeof r.lane);
  return r;
}

inline void _mm512_store_si512(void* address, __m512i a) { std::memcpy(address, a.lane, sizeof a.lane); }

// Lanes whose mask bit is set come from memory, the others from `src`.
inline __m512i _mm512_mask_load_epi64(__m512i src, __mmask8 k, const void* address) {
  const uint64_t* memory = static_cast<const uint64_t*>(address);
  return PerLane([&](int i) { return Select(LaneMask(k >> i), memory[i], src.lane[i]); });
}

inline __m512i _mm512_add_epi64(__m512i a, __m512i b) {
  return PerLane([&](int i) { return a.lane[i] + b.lane[i]; });
}

inline __m512i _mm512_mask_add_epi64(__m512i src, __mmask8 k, __m512i a, __m512i b) {
  return PerLane([&](int i) { return Select(LaneMask(k >> i), a.lane[i] + b.lane[i], src.lane[i]); });
}

inline __m512i _mm512_and_si512(__m512i a, __m512i b) {
  return PerLane([&](int i) { return a.lane[i] & b.lane[i]; });
}

inline __m512i _mm512_or_si512(__m512i a, __m512i b) {
  return PerLane([&](int i) { return a.lane[i] | b.lane[i]; });
}

// Shifts by an immediate or per lane; counts above 63 give 0.
inline __m512i(_mm512_srli_epi64)(__m512i a, unsigned count) {
  return PerLane([&](int i) { return count > 63 ? 0 : a.lane[i] >> count; });
}

inline __m512i _mm512_sllv_epi64(__m512i a, __m512i count) {
  return PerLane(
      [&](int i) { return Select(LaneMask(count.lane[i] <= 63), a.lane[i] << (count.lane[i] & 63), 0); });
}

inline __m512i _mm512_srlv_epi64(__m512i a, __m512i count) {
  return PerLane(
      [&](int i) { return Select(LaneMask(count.lane[i] <= 63), a.lane[i] >> (count.lane[i] & 63), 0); });
}

// The sixteen lanes a:b (a above), shifted down by `count` lanes; the low
// eight remain. Only the low three bits of the count are used.
inline __m512i(_mm512_alignr_epi64)(__m512i a, __m512i b, int count) {
  const int shift = count & 7;
  return PerLane([&](int i) { return i + shift < 8 ? b.lane[i + shift] : a.lane[i + shift - 8]; });
}

inline __m128i _mm512_castsi512_si128(__m512i a) { return __m128i{{a.lane[0], a.lane[1]}}; }

inline __m512i _mm512_broadcastq_epi64(__m128i a) {
  return PerLane([&](int) { return a.lane[0]; });
}

inline __mmask8 _mm512_cmpeq_epi64_mask(__m512i a, __m512i b) {
  return MaskOf([&](int i) { return a.lane[i] == b.lane[i]; });
}

inline __mmask8 _mm512_cmpeq_epu64_mask(__m512i a, __m512i b) {
  return MaskOf([&](int i) { return a.lane[i] == b.lane[i]; });
}

inline __mmask8 _mm512_cmpgt_epu64_mask(__m512i a, __m512i b) {
  return MaskOf([&](int i) { return a.lane[i] > b.lane[i]; });
}

// The 104-bit product of the low 52 bits of b and c; the upper 12 bits of
// both are ignored. madd52lo adds its low 52 bits to a, madd52hi its high 52
// bits, each modulo 2^64.
inline Uint128 Product52(uint64_t b, uint64_t c) { return static_cast<Uint128>(b & kLow52) * (c & kLow52); }

inline __m512i _mm512_madd52lo_epu64(__m512i a, __m512i b, __m512i c) {
  return PerLane(
      [&](int i) { return a.lane[i] + (static_cast<uint64_t>(Product52(b.lane[i], c.lane[i])) & kLow52); });
}

inline __m512i _mm512_madd52hi_epu64(__m512i a, __m512i b, __m512i c) {
  const bool lose_carry = fault.load(std::memory_order_relaxed) == Fault::kHighHalfCarryLost;
  return PerLane([&](int i) {
    const Uint128 product = Product52(b.lane[i], c.lane[i]);
    uint64_t high = static_cast<uint64_t>(product >> 52);
    if (lose_carry && high != 0 && (static_cast<uint64_t>(product) >> 51 & 1)) --high;
    return a.lane[i] + high;
  });
}

}  // namespace ifma_model

// The exponentiation of pki/rsa/ifma_modexp.h built on the model; the same
// contracts, except that IfmaSupported() is always true.
namespace pki::rsa::model {

bool IfmaSupported();
void IfmaModExp(std::span<uint64_t, kIfmaWords> out, IfmaNumber base, IfmaNumber exp, IfmaNumber m,
                int m_bits);
void IfmaPowerOfTwo(std::span<uint64_t, kIfmaWords> out, IfmaNumber exp, IfmaNumber m, int m_bits);
void IfmaScreenBase2(const IfmaNumber* w, int count, int bits, bool* passed);

}  // namespace pki::rsa::model

#endif  // PEMWRIGHT_TESTS_PKI_RSA_IFMA_MODEL_H_
