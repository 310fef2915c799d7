// Generation of new RSA key pairs.
#ifndef PEMWRIGHT_PKI_RSA_KEYGEN_H_
#define PEMWRIGHT_PKI_RSA_KEYGEN_H_

#include "base/error.h"
#include "pki/rsa/key.h"

namespace pki::rsa {

struct PrimeSearchOptions;

// Returns a new two-prime RSA key with a modulus of exactly `bits` bits,
// e = 65537, d = e^-1 mod lcm(p-1, q-1) and the CRT values, from the
// system's secure random source.
base::Result<PrivateKey> GenerateKey(int bits);

// The same with the prime search's options: for benchmarks, its counters and
// the screening path.
base::Result<PrivateKey> GenerateKey(int bits, const PrimeSearchOptions& options);

}  // namespace pki::rsa

#endif  // PEMWRIGHT_PKI_RSA_KEYGEN_H_
