// Parsing a DER-encoded X.509 certificate (RFC 5280).
#ifndef PEMWRIGHT_PKI_X509_PARSE_H_
#define PEMWRIGHT_PKI_X509_PARSE_H_

#include <cstdint>
#include <span>

#include "base/error.h"
#include "pki/x509/certificate.h"

namespace pki::x509 {

// Parses `der`, which must hold exactly one certificate in DER. Returns the
// certificate with every field filled, or one error text beginning "x509: "
// that names the first malformed element. The signature is not verified and
// validity, CA flag and key usages are not judged; any public-key algorithm
// is accepted, and RSA keys are also read into `rsa_public_key`.
base::Result<Certificate> ParseCertificate(std::span<const uint8_t> der);

}  // namespace pki::x509

#endif  // PEMWRIGHT_PKI_X509_PARSE_H_
