#include "pki/x509/sign.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include "base/quote.h"
#include "base/utf8.h"
#include "pki/der/builder.h"
#include "pki/ossl/error.h"
#include "pki/rsa/pkcs1.h"
#include "pki/x509/oid.h"

namespace pki::x509 {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kErrorRandom[] = "rand: cannot read random octets";
constexpr char kErrorUtf8[] = "asn1: string not valid UTF-8";
constexpr char kErrorKeyMismatch[] = "x509: provided PrivateKey doesn't match parent's PublicKey";
constexpr char kErrorIa5Prefix[] = "x509: ";
constexpr char kErrorIa5Suffix[] = " cannot be encoded as an IA5String";
constexpr char kErrorSmallKeyPrefix[] = "rsa: ";
constexpr char kErrorSmallKeySuffix[] = "-bit keys are insecure (minimum 1024 bits)";
constexpr char kErrorSign[] = "rsa: signing failed";
constexpr char kErrorVerify[] = "rsa: verification error";
constexpr char kErrorBadSignature[] = "x509: signature returned by signer is invalid: ";

constexpr size_t kSerialOctets = 20;
constexpr size_t kKeyIdOctets = 20;
constexpr int kMinSignerBits = 1024;
constexpr unsigned kDnsNameTag = 2;    // GeneralName dNSName [2] IA5String
constexpr unsigned kIpAddressTag = 7;  // GeneralName iPAddress [7] OCTET STRING

// Runs `f` on a fresh builder and returns what it wrote.
base::Result<Bytes> Encode(const der::Builder::Continuation& f) {
  der::Builder b;
  f(b);
  return b.Finish();
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters NULL }
void AddAlgorithm(der::Builder& b, const char* oid) {
  b.AddSequence([&](der::Builder& alg) {
    alg.AddOid(oid);
    alg.AddNull();
  });
}

// True when PrintableString can hold `text` (X.680 41.4): letters, digits,
// space and ' ( ) + , - . / : = ?
bool IsPrintable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
  });
}

// Name ::= RDNSequence, with one RDN holding the commonName when it is not
// empty, the empty SEQUENCE otherwise.
base::Result<Bytes> MarshalName(const std::string& common_name) {
  der::Tag string_tag = der::Tag::kPrintableString;
  if (!IsPrintable(common_name)) {
    if (!base::IsValidUtf8(common_name)) return base::MakeError(kErrorUtf8);
    string_tag = der::Tag::kUtf8String;
  }
  return Encode([&](der::Builder& b) {
    b.AddSequence([&](der::Builder& rdns) {
      if (common_name.empty()) return;
      rdns.AddSet([&](der::Builder& rdn) {
        rdn.AddSequence([&](der::Builder& attribute) {
          attribute.AddOid(oid::kCommonName);
          attribute.AddString(string_tag, common_name);
        });
      });
    });
  });
}

// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }, in UTC
// whole seconds (the template holds no fraction); UTCTime for the years
// 1950 to 2049 (RFC 5280 4.1.2.5).
// GeneralizedTime has four digits for the year, so a time outside the years
// 0 to 9999 fails the encoding with a text that names it (`what` says which
// time it is).
void AddTime(der::Builder& b, std::chrono::sys_seconds time, const char* what) {
  using namespace std::chrono;
  const year_month_day date(floor<days>(time));
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "x509: %s date %d-%02u-%02u is outside the years 0 to 9999 that a certificate can hold",
                  what, year, static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return b.SetError(text);
  }
  if (year >= 1950 && year <= 2049) {
    b.AddUtcTime(time);
  } else {
    b.AddGeneralizedTime(time);
  }
}

// The serial number: 20 random octets with the top bit cleared, so the
// INTEGER is positive and needs no sign octet.
base::Result<Bytes> RandomSerial(const RandomSource& random) {
  Bytes serial(kSerialOctets);
  if (base::Status failed = random(serial); !failed.ok()) return std::move(failed).error();
  serial[0] &= 0x7f;
  return serial;
}

bool IsIpv4Mapped(const IpAddress& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t o) { return o == 0; }) && ip[10] == 0xff &&
         ip[11] == 0xff;
}

// SubjectAltName ::= GeneralNames: every DNS name, then every IP address.
base::Result<Bytes> MarshalSubjectAltName(const CertificateTemplate& tmpl) {
  for (const std::string& name : tmpl.dns_names) {
    if (std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) {
      return base::MakeError(kErrorIa5Prefix + base::Quote(name) + kErrorIa5Suffix);
    }
  }
  return Encode([&](der::Builder& b) {
    b.AddSequence([&](der::Builder& names) {
      for (const std::string& name : tmpl.dns_names) {
        names.AddContextPrimitive(kDnsNameTag, {reinterpret_cast<const uint8_t*>(name.data()), name.size()});
      }
      for (const IpAddress& ip : tmpl.ip_addresses) {
        names.AddContextPrimitive(kIpAddressTag, IsIpv4Mapped(ip) ? std::span<const uint8_t>(ip).subspan(12)
                                                                  : std::span<const uint8_t>(ip));
      }
    });
  });
}

// KeyUsage ::= BIT STRING, of a CA: keyCertSign (bit 5) and cRLSign (bit 6).
// DER drops trailing zero bits, so the string is one octet 0x06 with one
// unused bit: 03 02 01 06.
constexpr uint8_t kCaKeyUsage[] = {0x03, 0x02, 0x01, 0x06};

// The extensions in their fixed order: extendedKeyUsage, basicConstraints,
// keyUsage, subjectKeyIdentifier, authorityKeyIdentifier, subjectAltName.
// keyUsage goes with the CA flag: RFC 5280 (4.2.1.3) wants it, with
// keyCertSign, on every CA certificate, and strict verifiers refuse a chain
// whose CA lacks it. Leaf certificates carry none.
base::Result<std::vector<Extension>> BuildExtensions(const CertificateTemplate& tmpl,
                                                     const Bytes& subject_key_id,
                                                     const Bytes& authority_key_id, bool empty_subject) {
  std::vector<Extension> extensions;
  if (!tmpl.ext_key_usages.empty()) {
    base::Result<Bytes> value = Encode([&](der::Builder& b) {
      b.AddSequence([&](der::Builder& usages) {
        for (ExtKeyUsage usage : tmpl.ext_key_usages) {
          usages.AddOid(usage == ExtKeyUsage::kServerAuth ? oid::kServerAuth : oid::kClientAuth);
        }
      });
    });
    if (!value) return std::move(value).error();
    extensions.push_back({oid::kExtKeyUsage, false, std::move(value).value()});
  }
  if (tmpl.basic_constraints_valid) {
    base::Result<Bytes> value = Encode([&](der::Builder& b) {
      b.AddSequence([&](der::Builder& constraints) {
        if (tmpl.is_ca) constraints.AddBoolean(true);  // DEFAULT FALSE is left out
      });
    });
    if (!value) return std::move(value).error();
    extensions.push_back({oid::kBasicConstraints, true, std::move(value).value()});
  }
  if (tmpl.is_ca) {
    extensions.push_back({oid::kKeyUsage, true, Bytes(std::begin(kCaKeyUsage), std::end(kCaKeyUsage))});
  }
  if (!subject_key_id.empty()) {
    base::Result<Bytes> value = Encode([&](der::Builder& b) { b.AddOctetString(subject_key_id); });
    if (!value) return std::move(value).error();
    extensions.push_back({oid::kSubjectKeyId, false, std::move(value).value()});
  }
  if (!authority_key_id.empty()) {
    base::Result<Bytes> value = Encode([&](der::Builder& b) {
      b.AddSequence([&](der::Builder& aki) { aki.AddContextPrimitive(0, authority_key_id); });
    });
    if (!value) return std::move(value).error();
    extensions.push_back({oid::kAuthorityKeyId, false, std::move(value).value()});
  }
  if (!tmpl.dns_names.empty() || !tmpl.ip_addresses.empty()) {
    base::Result<Bytes> value = MarshalSubjectAltName(tmpl);
    if (!value) return std::move(value).error();
    extensions.push_back({oid::kSubjectAltName, empty_subject, std::move(value).value()});
  }
  return extensions;
}

// The parts of a tbsCertificate, each already DER but the serial (its
// unsigned octets) and the public key (the DER RSAPublicKey).
//
// TBSCertificate ::= SEQUENCE {
//     version         [0]  EXPLICIT Version DEFAULT v1,
//     serialNumber         CertificateSerialNumber,
//     signature            AlgorithmIdentifier,
//     issuer               Name,
//     validity             Validity,
//     subject              Name,
//     subjectPublicKeyInfo SubjectPublicKeyInfo,
//     extensions      [3]  EXPLICIT Extensions OPTIONAL }
base::Result<Bytes> MarshalTbs(const Bytes& serial, const Bytes& issuer, const Bytes& validity,
                               const Bytes& subject, const Bytes& public_key,
                               const std::vector<Extension>& extensions) {
  return Encode([&](der::Builder& b) {
    b.AddSequence([&](der::Builder& t) {
      t.AddExplicit(0, [](der::Builder& version) { version.AddInteger(2); });  // v3
      t.AddUnsignedInteger(serial);
      AddAlgorithm(t, oid::kSha256WithRsa);
      t.AddRaw(issuer);
      t.AddRaw(validity);
      t.AddRaw(subject);
      // SubjectPublicKeyInfo ::= SEQUENCE { algorithm, subjectPublicKey BIT STRING }
      t.AddSequence([&](der::Builder& spki) {
        AddAlgorithm(spki, oid::kRsaEncryption);
        spki.AddBitString(public_key);
      });
      if (extensions.empty()) return;  // Extensions has SIZE (1..MAX)
      t.AddExplicit(3, [&](der::Builder& wrapper) {
        wrapper.AddSequence([&](der::Builder& list) {
          for (const Extension& extension : extensions) {
            // Extension ::= SEQUENCE { extnID, critical DEFAULT FALSE, extnValue }
            list.AddSequence([&](der::Builder& e) {
              e.AddOid(extension.oid);
              if (extension.critical) e.AddBoolean(true);
              e.AddOctetString(extension.value);
            });
          }
        });
      });
    });
  });
}

// The first 20 octets of the SHA-256 of the DER RSAPublicKey (RFC 7093,
// section 2, method 1).
Bytes SubjectKeyId(std::span<const uint8_t> public_key_der) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(public_key_der.data(), public_key_der.size(), digest);
  return Bytes(digest, digest + kKeyIdOctets);
}

// RSASSA-PKCS1-v1_5 with SHA-256 over `message` with `signer`.
base::Result<Bytes> Sign(const rsa::PrivateKey& signer, std::span<const uint8_t> message) {
  const int bits = BN_num_bits(signer.n.get());
  if (bits < kMinSignerBits) {
    return base::MakeError(kErrorSmallKeyPrefix + std::to_string(bits) + kErrorSmallKeySuffix);
  }
  base::Result<rsa::EvpPkeyPtr> key = rsa::ToEvpPkey(signer);
  if (!key) return std::move(key).error();
  rsa::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_ctx = nullptr;  // owned by ctx
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), &key_ctx, "SHA256", nullptr, nullptr, key->get(), nullptr) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(key_ctx, RSA_PKCS1_PADDING) <= 0) {
    return base::MakeError(ossl::ErrorText(kErrorSign));
  }
  size_t length = static_cast<size_t>(EVP_PKEY_get_size(key->get()));
  Bytes signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) <= 0) {
    return base::MakeError(ossl::ErrorText(kErrorSign));
  }
  signature.resize(length);
  return signature;
}

// Checks `signature` over `message` with `key`; returns the verifier's text
// on failure.
base::Status Verify(const rsa::PublicKey& key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) {
  base::Result<rsa::EvpPkeyPtr> pkey = rsa::ToEvpPkey(key);
  if (!pkey) return std::move(pkey).error();
  rsa::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_ctx = nullptr;  // owned by ctx
  if (!ctx ||
      EVP_DigestVerifyInit_ex(ctx.get(), &key_ctx, "SHA256", nullptr, nullptr, pkey->get(), nullptr) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(key_ctx, RSA_PKCS1_PADDING) <= 0) {
    return base::MakeError(ossl::ErrorText(kErrorVerify));
  }
  const int verified =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  if (verified == 1) return {};
  // A signature that does not match is no fault of the library; its error
  // queue then only holds generic entries.
  ERR_clear_error();
  return base::MakeError(kErrorVerify);
}

}  // namespace

base::Status SystemRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    ERR_clear_error();
    return base::MakeError(kErrorRandom);
  }
  return {};
}

base::Result<std::vector<uint8_t>> SignCertificate(const CertificateTemplate& tmpl, const Certificate* parent,
                                                   const rsa::PublicKey& subject_key,
                                                   const rsa::PrivateKey& signer,
                                                   const RandomSource& random) {
  // A random serial number, read first: a failing random source fails
  // before anything else is looked at.
  base::Result<Bytes> serial = RandomSerial(random);
  if (!serial) return std::move(serial).error();

  // The signature algorithm is fixed: sha256WithRSAEncryption, NULL
  // parameters, the same octets in the tbsCertificate and after it.

  // Names: the issuer first, then the subject. Without a parent the
  // template is its own issuer.
  Bytes issuer_name;
  if (parent != nullptr) {
    issuer_name = parent->raw_subject;
  } else {
    base::Result<Bytes> own = MarshalName(tmpl.common_name);
    if (!own) return std::move(own).error();
    issuer_name = std::move(own).value();
  }
  base::Result<Bytes> subject_name = MarshalName(tmpl.common_name);
  if (!subject_name) return std::move(subject_name).error();

  // Validity ::= SEQUENCE { notBefore Time, notAfter Time }
  base::Result<Bytes> validity = Encode([&](der::Builder& b) {
    b.AddSequence([&](der::Builder& v) {
      AddTime(v, tmpl.not_before, "not-before");
      AddTime(v, tmpl.not_after, "not-after");
    });
  });
  if (!validity) return std::move(validity).error();

  // Subject key identifier, for a CA.
  const Bytes public_key = rsa::MarshalPkcs1PublicKey(subject_key);
  Bytes subject_key_id;
  if (tmpl.is_ca) subject_key_id = SubjectKeyId(public_key);

  // Authority key identifier: the parent's subject key identifier, when
  // the certificate is not its own issuer by name.
  Bytes authority_key_id;
  if (issuer_name != *subject_name && parent != nullptr) {
    authority_key_id = parent->subject_key_id;
  }

  // The signer must hold the parent's key, checked before any extension is
  // encoded. A parent without an RSA key cannot match an RSA signer.
  if (parent != nullptr && (!parent->rsa_public_key || !signer.n || !signer.e ||
                            !rsa::SamePublicKey(rsa::PublicKeyOf(signer), *parent->rsa_public_key))) {
    return base::MakeError(kErrorKeyMismatch);
  }

  // Extensions, in their fixed order.
  const bool empty_subject = tmpl.common_name.empty();  // subject 30 00
  base::Result<std::vector<Extension>> extensions =
      BuildExtensions(tmpl, subject_key_id, authority_key_id, empty_subject);
  if (!extensions) return std::move(extensions).error();

  // The tbsCertificate.
  base::Result<Bytes> tbs =
      MarshalTbs(*serial, issuer_name, *validity, *subject_name, public_key, *extensions);
  if (!tbs) return std::move(tbs).error();

  // Signing, and the check that the signature verifies before anything is
  // returned.
  base::Result<Bytes> signature = Sign(signer, *tbs);
  if (!signature) return std::move(signature).error();
  if (base::Status failed = Verify(rsa::PublicKeyOf(signer), *tbs, *signature); !failed.ok()) {
    return base::MakeError(kErrorBadSignature + failed.error().message);
  }

  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm,
  //     signatureValue BIT STRING }
  return Encode([&](der::Builder& b) {
    b.AddSequence([&](der::Builder& c) {
      c.AddRaw(*tbs);
      AddAlgorithm(c, oid::kSha256WithRsa);
      c.AddBitString(*signature);
    });
  });
}

}  // namespace pki::x509
