// Constant-time modular exponentiation for odd moduli of up to 2048 bits on
// 52-bit limbs with the AVX-512 integer fused multiply-add instructions
// (IFMA). Only the prime search's base-2 screening uses it; a fault here can
// only let a composite reach the confirmation rounds (which run on OpenSSL)
// or drop a prime, never let a composite through.
//
// Numbers are 32 little-endian 64-bit words (2048 bits). Nothing here
// branches on or indexes memory by the modulus, the base or the exponent;
// only the bit length of the modulus is treated as public.
#ifndef PEMWRIGHT_PKI_RSA_IFMA_MODEXP_H_
#define PEMWRIGHT_PKI_RSA_IFMA_MODEXP_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace pki::rsa {

inline constexpr size_t kIfmaWords = 32;
using IfmaNumber = std::span<const uint64_t, kIfmaWords>;

// Whether the processor has AVX-512 F, VL and IFMA and the operating system
// saves the opmask and ZMM registers, so that the functions below may run.
// Checked once, then cached.
bool IfmaSupported();

// One Miller-Rabin round to base 2 on each of `count` (1 or 2) odd numbers
// w[i] > 3 of `bits` bits each: passed[i] tells whether w[i] is a strong
// probable prime to base 2. Two numbers share one pass through the
// arithmetic, which keeps the processor's multipliers busier than one.
// Requires IfmaSupported().
void IfmaScreenBase2(const IfmaNumber* w, int count, int bits, bool* passed);

}  // namespace pki::rsa

#endif  // PEMWRIGHT_PKI_RSA_IFMA_MODEXP_H_
