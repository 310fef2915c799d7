// RSA keys as numbers, and their bridge to OpenSSL's EVP_PKEY for signing
// and verification.
#ifndef PEMWRIGHT_PKI_RSA_KEY_H_
#define PEMWRIGHT_PKI_RSA_KEY_H_

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "pki/rsa/ossl.h"

namespace pki::rsa {

struct PublicKey {
  BignumPtr n;
  BignumPtr e;
};

// A two-prime RSA private key with its CRT values, all present.
struct PrivateKey {
  BignumPtr n;
  BignumPtr e;
  SecretBignumPtr d;
  SecretBignumPtr p;
  SecretBignumPtr q;
  SecretBignumPtr dp;    // d mod (p - 1)
  SecretBignumPtr dq;    // d mod (q - 1)
  SecretBignumPtr qinv;  // q^-1 mod p
};

// Copies the public half (n, e) of `key`.
PublicKey PublicKeyOf(const PrivateKey& key);

// True when both keys have the same modulus and public exponent.
bool SamePublicKey(const PublicKey& a, const PublicKey& b);

// Returns a deep copy; secret copies are cleared when freed.
PrivateKey CloneKey(const PrivateKey& key);

// Builds an OpenSSL key object from the numbers. The private form needs every
// field of PrivateKey set. OpenSSL 3.0 copies the numbers into the key object
// (through its parameter arrays, with BN_native2bn): the copies of d, p, q
// and the CRT values live in the ordinary heap, not the secure heap, without
// the constant-time flag's guarantees beyond what OpenSSL's RSA code sets
// itself, until OpenSSL clears and frees them with the key object.
base::Result<EvpPkeyPtr> ToEvpPkey(const PrivateKey& key);
base::Result<EvpPkeyPtr> ToEvpPkey(const PublicKey& key);

// Big-endian unsigned octets of `bn`, minimal (empty for zero).
std::vector<uint8_t> BignumBytes(const BIGNUM* bn);

}  // namespace pki::rsa

#endif  // PEMWRIGHT_PKI_RSA_KEY_H_
