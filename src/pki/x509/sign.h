// Building and signing an X.509 version 3 certificate.
#ifndef PEMWRIGHT_PKI_X509_SIGN_H_
#define PEMWRIGHT_PKI_X509_SIGN_H_

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "pki/rsa/key.h"
#include "pki/x509/certificate.h"

namespace pki::x509 {

// Fills the whole span with random octets, or fails with its own text.
using RandomSource = std::function<base::Status(std::span<uint8_t>)>;

// The system's cryptographically secure random source.
base::Status SystemRandom(std::span<uint8_t> out);

// Returns the DER Certificate built from `tmpl` and signed by `signer` with
// sha256WithRSAEncryption. `parent` is the CA certificate whose subject
// becomes the issuer and whose subject key identifier becomes the authority
// key identifier; nullptr makes the certificate its own parent (self-signed,
// the issuer equal to the subject). `subject_key` is the certificate's own
// public key. `random` is read once, for the 20-octet serial number. A
// template with the CA flag gets a subject key identifier and a critical
// keyUsage of keyCertSign and cRLSign.
//
// Fails, first failure first: the random source's error; "asn1: string not
// valid UTF-8" for a common name that is not UTF-8; "x509: provided
// PrivateKey doesn't match parent's PublicKey"; "x509: "NAME" cannot be
// encoded as an IA5String" for a DNS name with an octet of 0x80 or more; a
// refusal naming the size of a signer key under 1024 bits; "x509: signature
// returned by signer is invalid: ..." when the signature does not verify.
base::Result<std::vector<uint8_t>> SignCertificate(const CertificateTemplate& tmpl, const Certificate* parent,
                                                   const rsa::PublicKey& subject_key,
                                                   const rsa::PrivateKey& signer,
                                                   const RandomSource& random = SystemRandom);

}  // namespace pki::x509

#endif  // PEMWRIGHT_PKI_X509_SIGN_H_
