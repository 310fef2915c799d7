// The IFMA exponentiation's general entry points, which only its tests and
// benchmarks call; the prime search uses IfmaScreenBase2 alone.
#ifndef PEMWRIGHT_PKI_RSA_IFMA_MODEXP_INTERNAL_H_
#define PEMWRIGHT_PKI_RSA_IFMA_MODEXP_INTERNAL_H_

#include <span>

#include "pki/rsa/ifma_modexp.h"

namespace pki::rsa {

// out = base^exp mod m for an odd m > 1 of `m_bits` bits (its exact bit
// length) and any base and exponent below 2^2048. Requires IfmaSupported().
void IfmaModExp(std::span<uint64_t, kIfmaWords> out, IfmaNumber base, IfmaNumber exp, IfmaNumber m,
                int m_bits);

// out = 2^exp mod m, as IfmaModExp with the base 2, by the screening's own
// exponentiation.
void IfmaPowerOfTwo(std::span<uint64_t, kIfmaWords> out, IfmaNumber exp, IfmaNumber m, int m_bits);

}  // namespace pki::rsa

#endif  // PEMWRIGHT_PKI_RSA_IFMA_MODEXP_INTERNAL_H_
