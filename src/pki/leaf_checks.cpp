/*
 * Tests a leaf template's names against the CA's subject, then for being present at all, and stops
 * at the first refusal.
 */
#include "pki/leaf_checks.h"

#include "base/quote.h"
#include "pki/x509/name.h"

namespace pki {

base::Status CheckLeafTemplate(const x509::Certificate& ca, const x509::CertificateTemplate& tmpl) {
  if (x509::NameMatchesCommonName(ca.raw_subject, tmpl.common_name)) {
    return base::MakeError("common name " + base::Quote(tmpl.common_name) +
                           " is the CA's own, so the certificate would look self-signed");
  }
  // All three must be empty: an IP address alone lets the template through.
  if (tmpl.common_name.empty() && tmpl.dns_names.empty() && tmpl.ip_addresses.empty()) {
    return base::MakeError(
        "a certificate with an empty common name needs a DNS name or an IP address");
  }
  return std::nullopt;
}

}  // namespace pki
