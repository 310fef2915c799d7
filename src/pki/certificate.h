// Issuing a certificate and its key into two PEM files, and loading the CA
// that signs them.
#ifndef PEMWRIGHT_PKI_CERTIFICATE_H_
#define PEMWRIGHT_PKI_CERTIFICATE_H_

#include <optional>
#include <string>

#include "base/error.h"
#include "pki/rsa/key.h"
#include "pki/x509/certificate.h"

namespace pki {

// The signing identity for a new certificate. Without a Certificate the new
// certificate is self-signed with its own new key and Key is unused; with
// one, Key signs and must belong to it.
struct Issuer {
  std::optional<rsa::PrivateKey> Key;
  std::optional<x509::Certificate> Certificate;
};

// Reads both files, then decodes the first PEM block of each as a DER
// certificate and a PKCS #1 RSA private key. Returns the Issuer, or the
// first failure's text.
base::Result<Issuer> GetIssuer(const std::string& cert_path, const std::string& key_path);

// Generates a 4096-bit key, checks it (rsa::CheckKeyPair), has the
// certificate built and signed, and writes COMMONNAME.cert.pem and
// COMMONNAME.key.pem into `output_dir`. Returns nothing on success, the
// first failure's text otherwise.
//
// The output directory is opened once, at the start, and both files go
// into that directory whatever happens to its path meanwhile. A key path and
// certificate path that lead to one file are refused before the key is made:
// "output KEYPATH and CERTPATH are the same file". The files are written as
// temporaries beside their final paths and renamed into place, the key
// first, once both are complete on the disk; a certificate that cannot
// follow the key puts the old key back. So a failure leaves every existing
// file as it was, and runs that replace the same pair at the same time leave
// a matching pair of one of them. The key file never keeps permission bits
// for others, nor another user's owner or group (files::Contents::kSecret).
base::Status GenerateKeyAndCertificate(const Issuer& issuer, const x509::CertificateTemplate& tmpl,
                                       const std::string& output_dir);

// The two paths that an issuance writes: the output directory joined with
// the common name followed by ".cert.pem" and by ".key.pem".
struct OutputPaths {
  std::string certificate;
  std::string key;
};
OutputPaths OutputPathsFor(const std::string& output_dir, const std::string& common_name);

// Refuses outputs that are the CA's own files, which an issuance would
// replace with the new certificate or key: fails with "output PATH is the
// CA certificate" or "output PATH is the CA key" when an output path names
// the same file (device and inode, links followed) as `ca_cert_path` or
// `ca_key_path`. Paths that name no file match nothing.
[[nodiscard]] base::Status CheckOutputsAreNotCa(const OutputPaths& outputs,
                                                const std::string& ca_cert_path,
                                                const std::string& ca_key_path);

}  // namespace pki

#endif  // PEMWRIGHT_PKI_CERTIFICATE_H_
