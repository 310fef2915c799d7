// The object identifiers that certificates are made of, as the dotted text
// that der::Reader::ReadOid gives and der::Builder::AddOid takes: the one
// table for the parser, the signer and name comparison.
#ifndef PEMWRIGHT_PKI_X509_OID_H_
#define PEMWRIGHT_PKI_X509_OID_H_

namespace pki::x509::oid {

// Algorithms (RFC 8017 A.1 and A.2.4).
inline constexpr char kRsaEncryption[] = "1.2.840.113549.1.1.1";
inline constexpr char kSha256WithRsa[] = "1.2.840.113549.1.1.11";

// Name attributes (X.520).
inline constexpr char kCommonName[] = "2.5.4.3";

// Certificate extensions (RFC 5280 4.2.1).
inline constexpr char kSubjectKeyId[] = "2.5.29.14";
inline constexpr char kKeyUsage[] = "2.5.29.15";
inline constexpr char kSubjectAltName[] = "2.5.29.17";
inline constexpr char kBasicConstraints[] = "2.5.29.19";
inline constexpr char kAuthorityKeyId[] = "2.5.29.35";
inline constexpr char kExtKeyUsage[] = "2.5.29.37";

// Extended key usage purposes (RFC 5280 4.2.1.12).
inline constexpr char kServerAuth[] = "1.3.6.1.5.5.7.3.1";
inline constexpr char kClientAuth[] = "1.3.6.1.5.5.7.3.2";

}  // namespace pki::x509::oid

#endif  // PEMWRIGHT_PKI_X509_OID_H_
