// Issuing a certificate and its key into two PEM files.
#ifndef PEMWRIGHT_PKI_CERTIFICATE_H_
#define PEMWRIGHT_PKI_CERTIFICATE_H_

#include <string>

#include "base/error.h"
#include "pki/issuer.h"
#include "pki/x509/certificate.h"

namespace pki {

// Makes every check that comes before a key (CheckBeforeKey in
// issuance_checks.h: outputs that are the CA's files, a template no verifier
// would accept, outputs that are one file), then generates a 4096-bit key,
// checks it (rsa::CheckKeyPair), has the certificate built and signed, and
// writes COMMONNAME.cert.pem and COMMONNAME.key.pem into `output_dir`.
// Returns nothing on success, the first failure's text otherwise; a refusal
// leaves the directory untouched.
//
// The output directory is opened once, at the start, and both files go
// into that directory whatever happens to its path meanwhile. The files are
// written as temporaries beside their final paths and renamed into place,
// the key first, once both are complete on the disk; a certificate that
// cannot follow the key puts the old key back. So a failure leaves every existing
// file as it was, and runs that replace the same pair at the same time leave
// a matching pair of one of them. The key file never keeps permission bits
// for others, nor another user's owner or group (files::Contents::kSecret).
base::Status GenerateKeyAndCertificate(const Issuer& issuer, const x509::CertificateTemplate& tmpl,
                                       const std::string& output_dir);

}  // namespace pki

#endif  // PEMWRIGHT_PKI_CERTIFICATE_H_
