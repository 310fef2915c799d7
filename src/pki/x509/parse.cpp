#include "pki/x509/parse.h"

#include <openssl/bn.h>

#include <algorithm>
#include <string>
#include <utility>

#include "pki/der/reader.h"
#include "pki/x509/oid.h"

namespace pki::x509 {
namespace {

using der::Reader;
using der::Tag;
using Bytes = std::span<const uint8_t>;

// Everything the parser can say. The structure's elements, in their order:
constexpr char kErrTrailingData[] = "x509: trailing data";
constexpr char kErrCertificate[] = "x509: malformed certificate";
constexpr char kErrTbsCertificate[] = "x509: malformed tbs certificate";
constexpr char kErrVersion[] = "x509: malformed version";
constexpr char kErrInvalidVersion[] = "x509: invalid version";
constexpr char kErrSerialNumber[] = "x509: malformed serial number";
constexpr char kErrNegativeSerial[] = "x509: negative serial number";
constexpr char kErrSignatureAlgorithm[] = "x509: malformed signature algorithm identifier";
constexpr char kErrIssuer[] = "x509: malformed issuer";
constexpr char kErrValidity[] = "x509: malformed validity";
constexpr char kErrSubject[] = "x509: malformed subject";
constexpr char kErrSpki[] = "x509: malformed spki";
constexpr char kErrPublicKeyAlgorithm[] = "x509: malformed public key algorithm identifier";
constexpr char kErrSubjectPublicKey[] = "x509: malformed subjectPublicKey";
constexpr char kErrIssuerUniqueId[] = "x509: malformed issuerUniqueID";
constexpr char kErrSubjectUniqueId[] = "x509: malformed subjectUniqueID";
constexpr char kErrExtensions[] = "x509: malformed extensions";
constexpr char kErrExtension[] = "x509: malformed extension";
constexpr char kErrAlgorithmIdentifier[] = "x509: malformed algorithm identifier";
constexpr char kErrAlgorithmMismatch[] = "x509: inner and outer signature algorithm identifiers don't match";
constexpr char kErrSignature[] = "x509: malformed signature";
// Inside names:
constexpr char kErrRdn[] = "x509: invalid RDNSequence: expected a non-empty SET of attributes";
constexpr char kErrAttribute[] = "x509: invalid RDNSequence: malformed attribute type and value";
// Inside the validity:
constexpr char kErrNotBefore[] = "x509: malformed notBefore time";
constexpr char kErrNotAfter[] = "x509: malformed notAfter time";
// Inside RSA public keys:
constexpr char kErrRsaParameters[] = "x509: RSA key parameters are not NULL";
constexpr char kErrRsaPublicKey[] = "x509: invalid RSA public key";
constexpr char kErrRsaModulus[] = "x509: invalid RSA modulus";
constexpr char kErrRsaExponent[] = "x509: invalid RSA public exponent";
// Inside extensions:
constexpr char kErrDuplicateExtension[] = "x509: duplicate extension ";  // + dotted OID
constexpr char kErrBasicConstraints[] = "x509: invalid basic constraints";
constexpr char kErrSubjectKeyId[] = "x509: invalid subject key identifier";
constexpr char kErrAuthorityKeyId[] = "x509: invalid authority key identifier";
constexpr char kErrExtKeyUsage[] = "x509: invalid extended key usage";
constexpr char kErrSubjectAltName[] = "x509: invalid subject alternative name";
constexpr char kErrDnsName[] = "x509: SAN dNSName is not an IA5String";
constexpr char kErrIpAddressLength[] = "x509: cannot parse IP address of length ";  // + N

base::Status Fail(std::string text) { return base::MakeError(std::move(text)); }

std::vector<uint8_t> Copy(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

// The content of an element read with its header.
Reader ContentOf(Bytes element) {
  Reader outer(element), content;
  [[maybe_unused]] Tag tag;
  outer.ReadAnyElement(&tag, &content);
  return content;
}

// AlgorithmIdentifier ::= SEQUENCE {
//   algorithm   OBJECT IDENTIFIER,
//   parameters  ANY DEFINED BY algorithm OPTIONAL }
// `element` holds the whole SEQUENCE. `parameters` gets the parameters'
// element with its header, empty when there are none.
bool ParseAlgorithmIdentifier(Bytes element, std::string* oid, Bytes* parameters) {
  Reader seq = ContentOf(element);
  if (!seq.ReadOid(oid)) return false;
  *parameters = {};
  if (!seq.empty() && !seq.ReadAnyElementWithHeader(parameters)) return false;
  return seq.empty();
}

// Name ::= CHOICE { rdnSequence RDNSequence }
// RDNSequence ::= SEQUENCE OF RelativeDistinguishedName
// RelativeDistinguishedName ::= SET SIZE (1..MAX) OF AttributeTypeAndValue
// AttributeTypeAndValue ::= SEQUENCE { type AttributeType, value AttributeValue }
// `element` holds the whole SEQUENCE. Only the structure is checked: the
// program uses a name as its DER octets.
base::Status ParseName(Bytes element) {
  Reader rdns = ContentOf(element);
  while (!rdns.empty()) {
    Reader rdn;
    if (!rdns.ReadElement(Tag::kSet, &rdn) || rdn.empty()) return Fail(kErrRdn);
    while (!rdn.empty()) {
      Reader attribute;
      std::string type;
      Bytes value;
      if (!rdn.ReadElement(Tag::kSequence, &attribute) || !attribute.ReadOid(&type) ||
          !attribute.ReadAnyElementWithHeader(&value) || !attribute.empty()) {
        return Fail(kErrAttribute);
      }
    }
  }
  return {};
}

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }
base::Status ParseValidity(Reader& tbs, Certificate* cert) {
  Reader validity;
  if (!tbs.ReadElement(Tag::kSequence, &validity)) return Fail(kErrValidity);
  // notBefore Time
  std::chrono::sys_seconds not_before, not_after;
  if (!validity.ReadTime(&not_before)) return Fail(kErrNotBefore);
  // notAfter Time
  if (!validity.ReadTime(&not_after)) return Fail(kErrNotAfter);
  if (!validity.empty()) return Fail(kErrValidity);
  cert->not_before = not_before;
  cert->not_after = not_after;
  return {};
}

// A positive INTEGER from the key as a BIGNUM; nothing when it is zero,
// negative or malformed.
rsa::BignumPtr ReadPositiveBignum(Reader& reader) {
  Bytes content;
  if (!reader.ReadIntegerContent(&content) || der::IsNegative(content)) return nullptr;
  if (std::all_of(content.begin(), content.end(), [](uint8_t b) { return b == 0; })) {
    return nullptr;
  }
  return rsa::BignumPtr(BN_bin2bn(content.data(), static_cast<int>(content.size()), nullptr));
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
// (RFC 8017 A.1.1), the content of subjectPublicKey for rsaEncryption, whose
// parameters are NULL (RFC 3279 2.3.1).
base::Status ParseRsaPublicKey(Bytes parameters, const der::BitString& key, Certificate* cert) {
  Reader params(parameters);
  if (!params.ReadNull() || !params.empty()) return Fail(kErrRsaParameters);
  if (key.unused_bits != 0) return Fail(kErrRsaPublicKey);
  Reader outer(key.bytes), seq;
  if (!outer.ReadElement(Tag::kSequence, &seq) || !outer.empty()) return Fail(kErrRsaPublicKey);
  // modulus INTEGER
  Reader probe = seq;
  Bytes ignored;
  if (!probe.ReadIntegerContent(&ignored)) return Fail(kErrRsaPublicKey);
  rsa::BignumPtr n = ReadPositiveBignum(seq);
  if (!n) return Fail(kErrRsaModulus);
  // publicExponent INTEGER
  probe = seq;
  if (!probe.ReadIntegerContent(&ignored)) return Fail(kErrRsaPublicKey);
  rsa::BignumPtr e = ReadPositiveBignum(seq);
  if (!e) return Fail(kErrRsaExponent);
  if (!seq.empty()) return Fail(kErrRsaPublicKey);
  cert->rsa_public_key = rsa::PublicKey{std::move(n), std::move(e)};
  return {};
}

// SubjectPublicKeyInfo ::= SEQUENCE {
//   algorithm         AlgorithmIdentifier,
//   subjectPublicKey  BIT STRING }
base::Status ParseSubjectPublicKeyInfo(Reader& tbs, Certificate* cert) {
  Bytes raw;
  if (!tbs.ReadElementWithHeader(Tag::kSequence, &raw)) return Fail(kErrSpki);
  Reader spki = ContentOf(raw);
  // algorithm AlgorithmIdentifier
  Bytes algorithm, parameters;
  if (!spki.ReadElementWithHeader(Tag::kSequence, &algorithm) ||
      !ParseAlgorithmIdentifier(algorithm, &cert->public_key_algorithm, &parameters)) {
    return Fail(kErrPublicKeyAlgorithm);
  }
  // subjectPublicKey BIT STRING
  der::BitString key;
  if (!spki.ReadBitString(&key)) return Fail(kErrSubjectPublicKey);
  if (!spki.empty()) return Fail(kErrSpki);
  cert->raw_spki = Copy(raw);
  // Other algorithms are recorded by their OID only; signing then refuses
  // the certificate because its key is not the RSA signer's.
  if (cert->public_key_algorithm == oid::kRsaEncryption) {
    return ParseRsaPublicKey(parameters, key, cert);
  }
  return {};
}

// BasicConstraints ::= SEQUENCE {
//   cA                 BOOLEAN DEFAULT FALSE,
//   pathLenConstraint  INTEGER (0..MAX) OPTIONAL }
base::Status ParseBasicConstraints(Bytes value, Certificate* cert) {
  Reader outer(value), seq;
  if (!outer.ReadElement(Tag::kSequence, &seq) || !outer.empty()) return Fail(kErrBasicConstraints);
  // cA BOOLEAN DEFAULT FALSE
  bool is_ca = false;
  if (seq.PeekTag(Tag::kBoolean) && !seq.ReadBoolean(&is_ca)) return Fail(kErrBasicConstraints);
  // pathLenConstraint INTEGER (0..MAX) OPTIONAL
  if (!seq.empty()) {
    int64_t path_len;
    if (!seq.ReadInteger(&path_len) || path_len < 0) return Fail(kErrBasicConstraints);
  }
  if (!seq.empty()) return Fail(kErrBasicConstraints);
  cert->is_ca = is_ca;
  cert->basic_constraints_valid = true;
  return {};
}

// SubjectKeyIdentifier ::= KeyIdentifier
// KeyIdentifier ::= OCTET STRING
base::Status ParseSubjectKeyIdentifier(Bytes value, Certificate* cert) {
  Reader outer(value);
  Bytes id;
  if (!outer.ReadOctetString(&id) || !outer.empty()) return Fail(kErrSubjectKeyId);
  cert->subject_key_id = Copy(id);
  return {};
}

// AuthorityKeyIdentifier ::= SEQUENCE {
//   keyIdentifier              [0] KeyIdentifier OPTIONAL,
//   authorityCertIssuer        [1] GeneralNames OPTIONAL,
//   authorityCertSerialNumber  [2] CertificateSerialNumber OPTIONAL }
base::Status ParseAuthorityKeyIdentifier(Bytes value, Certificate* cert) {
  Reader outer(value), seq;
  if (!outer.ReadElement(Tag::kSequence, &seq) || !outer.empty()) return Fail(kErrAuthorityKeyId);
  Reader key_id, issuer, serial;
  bool has_key_id, has_issuer, has_serial;
  if (!seq.ReadOptionalElement(der::ContextTag(0, false), &key_id, &has_key_id) ||
      !seq.ReadOptionalElement(der::ContextTag(1, true), &issuer, &has_issuer) ||
      !seq.ReadOptionalElement(der::ContextTag(2, false), &serial, &has_serial) || !seq.empty()) {
    return Fail(kErrAuthorityKeyId);
  }
  if (has_key_id) cert->authority_key_id = Copy(key_id.data());
  return {};
}

// ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId
// KeyPurposeId ::= OBJECT IDENTIFIER
base::Status ParseExtKeyUsage(Bytes value, Certificate* cert) {
  Reader outer(value), seq;
  if (!outer.ReadElement(Tag::kSequence, &seq) || !outer.empty()) return Fail(kErrExtKeyUsage);
  while (!seq.empty()) {
    std::string purpose;
    if (!seq.ReadOid(&purpose)) return Fail(kErrExtKeyUsage);
    if (purpose == oid::kServerAuth) {
      cert->ext_key_usages.push_back(ExtKeyUsage::kServerAuth);
    } else if (purpose == oid::kClientAuth) {
      cert->ext_key_usages.push_back(ExtKeyUsage::kClientAuth);
    } else {
      cert->unknown_ext_key_usages.push_back(std::move(purpose));
    }
  }
  return {};
}

// SubjectAltName ::= GeneralNames
// GeneralNames ::= SEQUENCE SIZE (1..MAX) OF GeneralName
// GeneralName ::= CHOICE {
//   otherName                  [0] OtherName,
//   rfc822Name                 [1] IA5String,
//   dNSName                    [2] IA5String,
//   x400Address                [3] ORAddress,
//   directoryName              [4] Name,
//   ediPartyName               [5] EDIPartyName,
//   uniformResourceIdentifier  [6] IA5String,
//   iPAddress                  [7] OCTET STRING,
//   registeredID               [8] OBJECT IDENTIFIER }
// DNS names and IP addresses are kept; the other forms are skipped.
base::Status ParseSubjectAltName(Bytes value, Certificate* cert) {
  Reader outer(value), seq;
  if (!outer.ReadElement(Tag::kSequence, &seq) || !outer.empty()) {
    return Fail(kErrSubjectAltName);
  }
  while (!seq.empty()) {
    Tag tag;
    Reader name;
    if (!seq.ReadAnyElement(&tag, &name)) return Fail(kErrSubjectAltName);
    if (der::TagClass(tag) != der::kClassContextSpecific) return Fail(kErrSubjectAltName);
    if (tag == der::ContextTag(2, false)) {
      const Bytes octets = name.data();
      if (std::any_of(octets.begin(), octets.end(), [](uint8_t b) { return b >= 0x80; })) {
        return Fail(kErrDnsName);
      }
      cert->dns_names.emplace_back(octets.begin(), octets.end());
    } else if (tag == der::ContextTag(7, false)) {
      // An IPv4 address is 4 octets, an IPv6 address 16 (RFC 5280 4.2.1.6).
      if (name.size() != 4 && name.size() != 16) {
        return Fail(kErrIpAddressLength + std::to_string(name.size()));
      }
      cert->ip_addresses.push_back(Copy(name.data()));
    } else if (der::TagNumber(tag) == 2 || der::TagNumber(tag) == 7) {
      return Fail(kErrSubjectAltName);  // constructed form of a string type
    }
  }
  return {};
}

// Reads the value of an extension the certificate has a field for; other
// extensions are only kept in `extensions`, critical or not, since loading
// does not judge whether the certificate may be used.
base::Status ParseExtensionValue(const Extension& ext, Certificate* cert) {
  if (ext.oid == oid::kBasicConstraints) return ParseBasicConstraints(ext.value, cert);
  if (ext.oid == oid::kSubjectKeyId) return ParseSubjectKeyIdentifier(ext.value, cert);
  if (ext.oid == oid::kAuthorityKeyId) return ParseAuthorityKeyIdentifier(ext.value, cert);
  if (ext.oid == oid::kExtKeyUsage) return ParseExtKeyUsage(ext.value, cert);
  if (ext.oid == oid::kSubjectAltName) return ParseSubjectAltName(ext.value, cert);
  return {};
}

// Extension ::= SEQUENCE {
//   extnID     OBJECT IDENTIFIER,
//   critical   BOOLEAN DEFAULT FALSE,
//   extnValue  OCTET STRING }
base::Status ParseExtension(Reader& extensions, Certificate* cert) {
  Reader seq;
  if (!extensions.ReadElement(Tag::kSequence, &seq)) return Fail(kErrExtension);
  Extension ext;
  // extnID OBJECT IDENTIFIER
  if (!seq.ReadOid(&ext.oid)) return Fail(kErrExtension);
  // critical BOOLEAN DEFAULT FALSE
  if (seq.PeekTag(Tag::kBoolean) && !seq.ReadBoolean(&ext.critical)) return Fail(kErrExtension);
  // extnValue OCTET STRING
  Bytes value;
  if (!seq.ReadOctetString(&value) || !seq.empty()) return Fail(kErrExtension);
  ext.value = Copy(value);
  // RFC 5280 4.2: a certificate holds at most one instance of an extension.
  for (const Extension& seen : cert->extensions) {
    if (seen.oid == ext.oid) return Fail(kErrDuplicateExtension + ext.oid);
  }
  if (base::Status status = ParseExtensionValue(ext, cert); !status.ok()) return status;
  cert->extensions.push_back(std::move(ext));
  return {};
}

// extensions [3] EXPLICIT Extensions OPTIONAL
// Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension
base::Status ParseExtensions(Reader& tbs, Certificate* cert) {
  Reader wrapper, extensions;
  bool present;
  if (!tbs.ReadOptionalElement(der::ContextTag(3, true), &wrapper, &present)) {
    return Fail(kErrExtensions);
  }
  if (!present) return {};
  if (!wrapper.ReadElement(Tag::kSequence, &extensions) || !wrapper.empty()) {
    return Fail(kErrExtensions);
  }
  while (!extensions.empty()) {
    if (base::Status status = ParseExtension(extensions, cert); !status.ok()) return status;
  }
  return {};
}

// version [0] EXPLICIT Version DEFAULT v1
// Version ::= INTEGER { v1(0), v2(1), v3(2) }
base::Status ParseVersion(Reader& tbs, Certificate* cert) {
  Reader wrapper;
  bool present;
  if (!tbs.ReadOptionalElement(der::ContextTag(0, true), &wrapper, &present)) {
    return Fail(kErrVersion);
  }
  cert->version = 1;
  if (!present) return {};
  Bytes content;
  if (!wrapper.ReadIntegerContent(&content) || !wrapper.empty() || der::IsNegative(content)) {
    return Fail(kErrVersion);
  }
  const bool above_two =
      std::any_of(content.begin(), content.end() - 1, [](uint8_t b) { return b != 0; }) || content.back() > 2;
  if (above_two) return Fail(kErrInvalidVersion);
  cert->version = content.back() + 1;
  return {};
}

// issuerUniqueID  [1] IMPLICIT UniqueIdentifier OPTIONAL
// subjectUniqueID [2] IMPLICIT UniqueIdentifier OPTIONAL
// UniqueIdentifier ::= BIT STRING
base::Status ParseUniqueIdentifier(Reader& tbs, uint32_t number, const char* error) {
  // Recognised by its identifier octet alone, so that a length that is not
  // DER or runs past the end is this element's error, not a later one's.
  const Tag tag = der::ContextTag(number, false);
  if (tbs.empty() || tbs.data()[0] != der::IdentifierOctet(tag)) return {};
  der::BitString ignored;
  if (!tbs.ReadBitString(&ignored, tag)) return Fail(error);
  return {};
}

// TBSCertificate ::= SEQUENCE {
//   version          [0] EXPLICIT Version DEFAULT v1,
//   serialNumber         CertificateSerialNumber,
//   signature            AlgorithmIdentifier,
//   issuer               Name,
//   validity             Validity,
//   subject              Name,
//   subjectPublicKeyInfo SubjectPublicKeyInfo,
//   issuerUniqueID   [1] IMPLICIT UniqueIdentifier OPTIONAL,  -- v2 or v3
//   subjectUniqueID  [2] IMPLICIT UniqueIdentifier OPTIONAL,  -- v2 or v3
//   extensions       [3] EXPLICIT Extensions OPTIONAL }       -- v3
// `signature` gets the signature AlgorithmIdentifier with its header.
base::Status ParseTbsCertificate(Reader& cert_seq, Certificate* cert, Bytes* signature) {
  Bytes raw;
  if (!cert_seq.ReadElementWithHeader(Tag::kSequence, &raw)) return Fail(kErrTbsCertificate);
  cert->raw_tbs = Copy(raw);
  Reader tbs = ContentOf(raw);

  // version [0] EXPLICIT Version DEFAULT v1
  if (base::Status status = ParseVersion(tbs, cert); !status.ok()) return status;

  // serialNumber CertificateSerialNumber (INTEGER)
  Bytes serial;
  if (!tbs.ReadIntegerContent(&serial)) return Fail(kErrSerialNumber);
  if (der::IsNegative(serial)) return Fail(kErrNegativeSerial);
  cert->serial = Copy(serial);

  // signature AlgorithmIdentifier
  Bytes parameters;
  if (!tbs.ReadElementWithHeader(Tag::kSequence, signature) ||
      !ParseAlgorithmIdentifier(*signature, &cert->signature_algorithm, &parameters)) {
    return Fail(kErrSignatureAlgorithm);
  }

  // issuer Name
  Bytes issuer;
  if (!tbs.ReadElementWithHeader(Tag::kSequence, &issuer)) return Fail(kErrIssuer);
  if (base::Status status = ParseName(issuer); !status.ok()) return status;
  cert->raw_issuer = Copy(issuer);

  // validity Validity
  if (base::Status status = ParseValidity(tbs, cert); !status.ok()) return status;

  // subject Name
  Bytes subject;
  if (!tbs.ReadElementWithHeader(Tag::kSequence, &subject)) return Fail(kErrSubject);
  if (base::Status status = ParseName(subject); !status.ok()) return status;
  cert->raw_subject = Copy(subject);

  // subjectPublicKeyInfo SubjectPublicKeyInfo
  if (base::Status status = ParseSubjectPublicKeyInfo(tbs, cert); !status.ok()) return status;

  // The unique identifiers and the extensions exist from version 2 and 3
  // on; in an older certificate they are bytes left over.
  if (cert->version >= 2) {
    if (base::Status status = ParseUniqueIdentifier(tbs, 1, kErrIssuerUniqueId); !status.ok()) return status;
    if (base::Status status = ParseUniqueIdentifier(tbs, 2, kErrSubjectUniqueId); !status.ok()) return status;
  }
  if (cert->version == 3) {
    if (base::Status status = ParseExtensions(tbs, cert); !status.ok()) return status;
  }
  if (!tbs.empty()) return Fail(kErrTbsCertificate);
  return {};
}

// Certificate ::= SEQUENCE {
//   tbsCertificate      TBSCertificate,
//   signatureAlgorithm  AlgorithmIdentifier,
//   signatureValue      BIT STRING }
base::Status ParseCertificateInto(std::span<const uint8_t> der, Certificate* cert) {
  Reader input(der);
  Bytes raw;
  if (!input.ReadElementWithHeader(Tag::kSequence, &raw)) return Fail(kErrCertificate);
  Reader seq = ContentOf(raw);

  // tbsCertificate TBSCertificate
  Bytes inner_algorithm;
  if (base::Status status = ParseTbsCertificate(seq, cert, &inner_algorithm); !status.ok()) return status;

  // signatureAlgorithm AlgorithmIdentifier, the same octets as the
  // signature field inside tbsCertificate (RFC 5280 4.1.1.2).
  Bytes outer_algorithm, parameters;
  std::string oid;
  if (!seq.ReadElementWithHeader(Tag::kSequence, &outer_algorithm) ||
      !ParseAlgorithmIdentifier(outer_algorithm, &oid, &parameters)) {
    return Fail(kErrAlgorithmIdentifier);
  }
  if (!std::equal(outer_algorithm.begin(), outer_algorithm.end(), inner_algorithm.begin(),
                  inner_algorithm.end())) {
    return Fail(kErrAlgorithmMismatch);
  }

  // signatureValue BIT STRING
  der::BitString signature;
  if (!seq.ReadBitString(&signature)) return Fail(kErrSignature);
  if (!seq.empty()) return Fail(kErrCertificate);
  cert->signature = Copy(signature.bytes);

  if (!input.empty()) return Fail(kErrTrailingData);
  cert->raw = Copy(raw);
  return {};
}

}  // namespace

base::Result<Certificate> ParseCertificate(std::span<const uint8_t> der) {
  Certificate cert;
  if (base::Status status = ParseCertificateInto(der, &cert); !status.ok()) return std::move(status).error();
  return cert;
}

}  // namespace pki::x509
