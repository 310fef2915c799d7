// GenerateKeyAndCertificate with its key generator given, so that tests can
// hand in a key made once instead of a new 4096-bit key per call.
#ifndef PEMWRIGHT_PKI_ISSUANCE_H_
#define PEMWRIGHT_PKI_ISSUANCE_H_

#include <functional>
#include <string>

#include "base/error.h"
#include "pki/certificate.h"
#include "pki/rsa/key.h"
#include "pki/x509/certificate.h"

namespace pki {

using KeyGenerator = std::function<base::Result<rsa::PrivateKey>()>;

// As GenerateKeyAndCertificate, with `generate_key` called once for the new
// key pair in place of a new 4096-bit key.
base::Status GenerateKeyAndCertificate(const Issuer& issuer, const x509::CertificateTemplate& tmpl,
                                       const std::string& output_dir, const KeyGenerator& generate_key);

}  // namespace pki

#endif  // PEMWRIGHT_PKI_ISSUANCE_H_
