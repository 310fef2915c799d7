// Issuing a certificate and its key into two PEM files, and loading the CA
// that signs them.
#ifndef PEMWRIGHT_PKI_CERTIFICATE_H_
#define PEMWRIGHT_PKI_CERTIFICATE_H_

#include <optional>
#include <string>

#include "base/error.h"
#include "pki/rsa_key.h"
#include "pki/x509.h"

namespace pki {

// The signing identity for a new certificate. Without a Certificate the new
// certificate is self-signed with its own new key and Key is unused; with
// one, Key signs and must belong to it.
struct Issuer {
  std::optional<RsaPrivateKey> Key;
  std::optional<pki::Certificate> Certificate;
};

// Reads both files, then decodes the first PEM block of each as a DER
// certificate and a PKCS #1 RSA private key. Returns the Issuer, or the
// first failure's text.
base::Result<Issuer> GetIssuer(const std::string& cert_path, const std::string& key_path);

// Generates a 4096-bit key, has the certificate built and signed, and writes
// COMMONNAME.cert.pem and COMMONNAME.key.pem into `output_dir`. Returns
// nothing on success, the first failure's text otherwise.
base::Status GenerateKeyAndCertificate(const Issuer& issuer, const CertificateTemplate& tmpl,
                                       const std::string& output_dir);

}  // namespace pki

#endif  // PEMWRIGHT_PKI_CERTIFICATE_H_
