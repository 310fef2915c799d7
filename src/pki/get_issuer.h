// Loading the CA that signs server and client certificates.
#ifndef PEMWRIGHT_PKI_GET_ISSUER_H_
#define PEMWRIGHT_PKI_GET_ISSUER_H_

#include <string>

#include "base/error.h"
#include "pki/issuer.h"

namespace pki {

// Reads both files, then decodes the first PEM block of each as a DER
// certificate and a PKCS #1 RSA private key. Returns the Issuer, with the
// identity of each file it read, or the first failure's text.
base::Result<Issuer> GetIssuer(const std::string& cert_path, const std::string& key_path);

}  // namespace pki

#endif  // PEMWRIGHT_PKI_GET_ISSUER_H_
