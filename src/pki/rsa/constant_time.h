// Helpers for code that handles secret numbers without branching on them or
// indexing memory by them, and the hooks of the secret-taint check.
//
// The taint check (tests/taint/) builds this folder a second time with
// PEMWRIGHT_TAINT_CHECK defined and runs one whole key generation under
// valgrind's memcheck: the random source's output is marked undefined there
// (MarkSecret), so that memcheck reports every branch and every memory
// address that depends on it. What is public by design is marked defined
// (Declassify) at the line where it becomes public, with the reason beside
// it. In every other build both hooks compile to nothing.
#ifndef PEMWRIGHT_PKI_RSA_CONSTANT_TIME_H_
#define PEMWRIGHT_PKI_RSA_CONSTANT_TIME_H_

#include <cstddef>
#include <cstdint>
#include <span>

#if defined(PEMWRIGHT_TAINT_CHECK)
#include <valgrind/memcheck.h>
#endif

namespace pki::rsa {

// Marks `size` bytes at `data` as secret: from here on memcheck reports
// every branch and address that depends on them.
inline void MarkSecret([[maybe_unused]] const void* data, [[maybe_unused]] size_t size) {
#if defined(PEMWRIGHT_TAINT_CHECK)
  VALGRIND_MAKE_MEM_UNDEFINED(data, size);
#endif
}

// Marks `size` bytes at `data` as public.
inline void Declassify([[maybe_unused]] const void* data, [[maybe_unused]] size_t size) {
#if defined(PEMWRIGHT_TAINT_CHECK)
  VALGRIND_MAKE_MEM_DEFINED(data, size);
#endif
}

// `value`, marked public: for verdicts and other values that are public by
// design, at the line where they become public.
template <typename T>
T Declassified(T value) {
  Declassify(&value, sizeof value);
  return value;
}

// `value`, hidden from the optimiser: a mask that passes through here stays a
// mask, and is not turned into a branch or a conditional move (which is
// constant-time, but which the taint check could not tell from a branch).
inline uint64_t ValueBarrier(uint64_t value) {
  __asm__("" : "+r"(value));
  return value;
}

// All ones when `condition` holds, else zero, without a branch.
inline uint64_t MaskIf(bool condition) { return ValueBarrier(0 - static_cast<uint64_t>(condition)); }

// The number of trailing zero bits of the number in `words` (64-bit words,
// least significant first), or 64 * words.size() for zero, reading every
// word whatever their values.
inline int CountTrailingZeros(std::span<const uint64_t> words) {
  uint64_t count = 0;
  uint64_t found = 0;  // all ones once a non-zero word has been met
  for (uint64_t word : words) {
    const uint64_t nonzero = MaskIf(word != 0);
    // The lowest set bit alone, then its position by a branch-free sum:
    // bit i of the position is set when the bit lies in a half of the word
    // selected by the mask for i.
    const uint64_t lowest = word & (0 - word);
    uint64_t position = 0;
    position |= MaskIf((lowest & 0xAAAAAAAAAAAAAAAAull) != 0) & 1;
    position |= MaskIf((lowest & 0xCCCCCCCCCCCCCCCCull) != 0) & 2;
    position |= MaskIf((lowest & 0xF0F0F0F0F0F0F0F0ull) != 0) & 4;
    position |= MaskIf((lowest & 0xFF00FF00FF00FF00ull) != 0) & 8;
    position |= MaskIf((lowest & 0xFFFF0000FFFF0000ull) != 0) & 16;
    position |= MaskIf((lowest & 0xFFFFFFFF00000000ull) != 0) & 32;
    count += ~found & ((nonzero & position) | (~nonzero & 64));
    found |= nonzero;
  }
  return static_cast<int>(count);
}

}  // namespace pki::rsa

#endif  // PEMWRIGHT_PKI_RSA_CONSTANT_TIME_H_
