// A parsed X.509 certificate and the template from which new ones are built.
#ifndef PEMWRIGHT_PKI_X509_CERTIFICATE_H_
#define PEMWRIGHT_PKI_X509_CERTIFICATE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pki/rsa/key.h"

namespace pki::x509 {

// 16 octets in network order; IPv4 addresses in their IPv4-mapped form.
using IpAddress = std::array<uint8_t, 16>;

enum class ExtKeyUsage { kServerAuth, kClientAuth };

// The fields a command fills before issuance. The signature algorithm is
// always SHA-256 with RSA and so is not a field. The times are whole
// seconds in a 64-bit count: a certificate holds no fraction of a second,
// and the clock's own nanosecond time points end in the year 2262.
struct CertificateTemplate {
  std::string common_name;
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;
  std::vector<ExtKeyUsage> ext_key_usages;
  bool is_ca = false;
  bool basic_constraints_valid = false;
  std::vector<std::string> dns_names;
  std::vector<IpAddress> ip_addresses;
};

// One extension as it stands in the certificate; `value` is the content of
// extnValue, the DER of the extension's own type.
struct Extension {
  std::string oid;  // dotted
  bool critical = false;
  std::vector<uint8_t> value;
};

// A certificate read from DER. Issuance uses `raw_subject`,
// `subject_key_id` and `rsa_public_key`.
struct Certificate {
  std::vector<uint8_t> raw;                      // the whole DER encoding
  std::vector<uint8_t> raw_tbs;                  // the tbsCertificate, as signed
  std::vector<uint8_t> raw_issuer;               // DER of the issuer Name
  std::vector<uint8_t> raw_subject;              // DER of the subject Name
  std::vector<uint8_t> raw_spki;                 // DER of subjectPublicKeyInfo
  std::vector<uint8_t> subject_key_id;           // empty when absent
  std::vector<uint8_t> authority_key_id;         // keyIdentifier; empty when absent
  int version = 1;                               // 1, 2 or 3
  std::vector<uint8_t> serial;                   // content octets of the INTEGER
  std::string public_key_algorithm;              // dotted OID
  std::optional<rsa::PublicKey> rsa_public_key;  // set for rsaEncryption keys
  std::chrono::sys_seconds not_before;           // any year from 0 to 9999
  std::chrono::sys_seconds not_after;
  bool is_ca = false;
  bool basic_constraints_valid = false;
  std::vector<std::string> dns_names;
  std::vector<std::vector<uint8_t>> ip_addresses;  // 4 or 16 octets each
  std::vector<ExtKeyUsage> ext_key_usages;
  std::vector<std::string> unknown_ext_key_usages;  // dotted OIDs of other key purposes
  std::vector<Extension> extensions;                // every extension, in order
  std::string signature_algorithm;                  // dotted OID of signatureAlgorithm
  std::vector<uint8_t> signature;
};

}  // namespace pki::x509

#endif  // PEMWRIGHT_PKI_X509_CERTIFICATE_H_
