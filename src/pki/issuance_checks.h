// Everything an issuance refuses before it generates a key, decided once,
// through the output directory that the run holds.
#ifndef PEMWRIGHT_PKI_ISSUANCE_CHECKS_H_
#define PEMWRIGHT_PKI_ISSUANCE_CHECKS_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "pki/files/directory.h"
#include "pki/issuer.h"
#include "pki/x509/certificate.h"

namespace pki {

// The two paths that an issuance writes: the output directory joined with
// the common name followed by ".cert.pem" and by ".key.pem".
struct OutputPaths {
  std::string certificate;
  std::string key;
};
OutputPaths OutputPathsFor(const std::string& output_dir, const std::string& common_name);

// Makes the checks below in this order and returns the first refusal, or
// nothing. `dir` is the output directory the run holds, null when it could
// not be opened (the run then fails where it opens the first file, so the
// checks that need it are left out). Output paths are looked up in `dir`,
// links followed as the caller's kernel would; a path that cannot be looked up is left to the step that
// opens it.
//
// 1. Outputs that are the CA's own files (`issuer`'s certificate_file and
//    key_file), which the issuance would replace: "output PATH is the CA
//    certificate", "output PATH is the CA key"; the certificate output is
//    looked at first, and for each the CA certificate first.
// 2. A template from which no verifier would accept the certificate:
//    - a CA certificate with an empty common name: its subject would be
//      empty, and so would the issuer name of every certificate it signs.
//      "a CA certificate needs a common name";
//    - a server or client certificate whose subject verifiers take for the
//      CA's own name (see x509::NameMatchesCommonName): it would look
//      self-issued, and so self-signed. "common name NAME is the CA's own, so
//      the certificate would look self-signed", NAME quoted;
//    - one with an empty common name and neither a DNS name nor an IP
//      address, which leaves it with no name at all. "a certificate with an
//      empty common name needs a DNS name or an IP address".
// 3. A key path and certificate path that lead to one file (through links,
//    as hard links, or by "..": the same name in the same directory,
//    existing or not), where the certificate would replace the key just
//    written: OneFileError.
// 4. A directory whose lock could not be had later (files::DirectoryLock::
//    Check): "lock PATH: REASON".
base::Status CheckBeforeKey(const Issuer& issuer, const x509::CertificateTemplate& tmpl,
                            const OutputPaths& paths, const std::shared_ptr<const files::Directory>& dir);

// "output KEYPATH and CERTPATH are the same file".
base::Error OneFileError(const OutputPaths& paths);

}  // namespace pki

#endif  // PEMWRIGHT_PKI_ISSUANCE_CHECKS_H_
