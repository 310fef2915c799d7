// The consistency check of a new private key, before it is used or written.
#ifndef PEMWRIGHT_PKI_RSA_KEY_CHECK_H_
#define PEMWRIGHT_PKI_RSA_KEY_CHECK_H_

#include "base/error.h"
#include "pki/rsa/key.h"

namespace pki::rsa {

// Checks that the values of `key` belong together: n = p * q; 0 < dP < p - 1
// with e * dP = 1 mod (p - 1), and the same for dQ and q; 0 < qInv < p with
// q * qInv = 1 mod p; e * d = 1 mod (p - 1) and mod (q - 1); and a pairwise
// round trip: a random m, c = m^e mod n, and c taken back through the CRT
// values (c^dP mod p, c^dQ mod q, joined with qInv) must give m again, which
// holds only when p and q are prime as well. Signing would not notice wrong
// CRT values: OpenSSL checks its CRT result and quietly falls back to d.
// Returns nothing, or "rsa: key check failed: " and what failed.
base::Status CheckKeyPair(const PrivateKey& key);

}  // namespace pki::rsa

#endif  // PEMWRIGHT_PKI_RSA_KEY_CHECK_H_
