// Encoding RSA keys as PKCS #1 structures (RFC 8017, appendix A.1).
#ifndef PEMWRIGHT_PKI_RSA_PKCS1_H_
#define PEMWRIGHT_PKI_RSA_PKCS1_H_

#include <cstdint>
#include <vector>

#include "base/secret_bytes.h"
#include "pki/rsa/key.h"

namespace pki::rsa {

// Returns the DER RSAPrivateKey: version 0, n, e, d, p, q, dP, dQ, qInv,
// each a minimal INTEGER; no otherPrimeInfos. Every field of `key` must be
// set. The octets are cleared when freed.
base::SecretBytes MarshalPkcs1PrivateKey(const PrivateKey& key);

// Returns the DER RSAPublicKey: SEQUENCE of n and e.
std::vector<uint8_t> MarshalPkcs1PublicKey(const PublicKey& key);

}  // namespace pki::rsa

#endif  // PEMWRIGHT_PKI_RSA_PKCS1_H_
