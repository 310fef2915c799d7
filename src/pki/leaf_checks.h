// Checks that a server or client certificate will be usable, made before
// any key is generated or any file is touched.
#ifndef PEMWRIGHT_PKI_LEAF_CHECKS_H_
#define PEMWRIGHT_PKI_LEAF_CHECKS_H_

#include "base/error.h"
#include "pki/x509/certificate.h"

namespace pki {

// Refuses a template from which every verifier would refuse the certificate
// signed by `ca`:
// - a subject that verifiers take for the CA's own name (see
//   x509::NameMatchesCommonName): the certificate would look self-issued,
//   and so self-signed. Fails with "common name NAME is the CA's own, so
//   the certificate would look self-signed", NAME quoted;
// - an empty subject without a DNS name or an IP address, which leaves the
//   certificate with no name at all. Fails with "a certificate with an
//   empty common name needs a DNS name or an IP address".
[[nodiscard]] base::Status CheckLeafTemplate(const x509::Certificate& ca,
                                             const x509::CertificateTemplate& tmpl);

}  // namespace pki

#endif  // PEMWRIGHT_PKI_LEAF_CHECKS_H_
