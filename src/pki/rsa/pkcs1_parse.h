// Parsing a PKCS #1 RSAPrivateKey (RFC 8017 A.1.2) from DER, with the
// validation and completion that make it ready for signing.
#ifndef PEMWRIGHT_PKI_RSA_PKCS1_PARSE_H_
#define PEMWRIGHT_PKI_RSA_PKCS1_PARSE_H_

#include <cstdint>
#include <span>

#include "base/error.h"
#include "pki/rsa/key.h"

namespace pki::rsa {

// Parses `der`, which must hold exactly one RSAPrivateKey. dP, dQ and qInv
// may be left out; they are then computed. Returns the two-prime key with
// every field set, or the first failure:
//   - "asn1: syntax error: REASON" or "asn1: structure error: REASON" when
//     the octets do not decode (bytes after the key: "trailing data"; no
//     octets: "sequence truncated"); a text that points to the right decoding
//     when they hold an EC (RFC 5915) or PKCS #8 (RFC 5958) private key;
//   - "x509: unsupported private key version" for a version above 1;
//   - "x509: private key contains zero or negative value" (or "... prime"
//     for a further prime);
//   - a "rsa: " text naming the failed consistency check. Keys with
//     more than two primes decode but are refused here.
base::Result<PrivateKey> ParsePkcs1PrivateKey(std::span<const uint8_t> der);

}  // namespace pki::rsa

#endif  // PEMWRIGHT_PKI_RSA_PKCS1_PARSE_H_
