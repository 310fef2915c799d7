#include "pki/rsa/pkcs1_parse.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pki/der/reader.h"
#include "pki/rsa/ossl.h"

namespace pki::rsa {
namespace {

using der::Reader;
using der::Tag;
using Bytes = std::span<const uint8_t>;

// Everything the parser can say, in the order of the checks.
constexpr char kSyntaxError[] = "asn1: syntax error: ";        // + reason
constexpr char kStructureError[] = "asn1: structure error: ";  // + reason
constexpr char kReasonSequenceTruncated[] = "sequence truncated";
constexpr char kReasonTrailingData[] = "trailing data";
constexpr char kReasonEmptyInteger[] = "empty integer";
constexpr char kReasonIntegerNotMinimal[] = "integer not minimally encoded";
constexpr char kReasonIntegerTooLarge[] = "integer too large";
constexpr char kReasonExtraElements[] = "unexpected element after the last field of RSAPrivateKey";
constexpr char kReasonNoOtherPrimes[] = "otherPrimeInfos is empty (it holds at least one OtherPrimeInfo)";
constexpr char kErrUseEc[] =
    "x509: failed to parse private key "
    "(use the SEC 1 EC private key decoding instead for this key format)";
constexpr char kErrUsePkcs8[] =
    "x509: failed to parse private key "
    "(use the PKCS #8 private key decoding instead for this key format)";
constexpr char kErrVersion[] = "x509: unsupported private key version";
constexpr char kErrNonPositiveValue[] = "x509: private key contains zero or negative value";
constexpr char kErrNonPositivePrime[] = "x509: private key contains zero or negative prime";
// The largest modulus that loads: the limit of the signing library, so that
// every key that loads can also sign.
constexpr int kMaxModulusBits = 16384;
constexpr char kErrMultiPrime[] = "rsa: keys with more than two primes are not supported";
constexpr char kErrEvenModulus[] = "rsa: modulus is even";
constexpr char kErrExponentTooSmall[] = "rsa: public exponent too small";
constexpr char kErrExponentEven[] = "rsa: public exponent is even";
constexpr char kErrExponentTooLarge[] = "rsa: public exponent too large";
constexpr char kErrPrimeTooLarge[] = "rsa: prime is not smaller than the modulus";
constexpr char kErrProduct[] = "rsa: modulus is not the product of the primes";
constexpr char kErrEqualPrimes[] = "rsa: primes are equal";
constexpr char kErrCrtExponent[] = "rsa: invalid CRT exponent";
constexpr char kErrCrtCoefficient[] = "rsa: invalid CRT coefficient";
constexpr char kErrPrimesTooClose[] = "rsa: primes are too close";
constexpr char kErrPrivateExponentTooSmall[] = "rsa: private exponent too small";
constexpr char kErrArithmetic[] = "rsa: arithmetic failure";

// The RSAPrivateKey as decoded: INTEGER content octets (two's complement)
// for the numbers, before any check of their values.
struct OtherPrime {
  Bytes prime, exponent, coefficient;
};
struct DecodedKey {
  int64_t version = 0;
  Bytes n, d, p, q;
  int64_t e = 0;
  std::optional<Bytes> dp, dq, qinv;
  std::vector<OtherPrime> other_primes;
  bool has_other_prime_infos = false;
};

base::Error SyntaxError(const char* reason) { return base::MakeError(std::string(kSyntaxError) + reason); }
base::Error StructureError(const std::string& reason) { return base::MakeError(kStructureError + reason); }

// "a SEQUENCE" or "an INTEGER", the two types the key is made of.
const char* Expected(Tag tag) { return tag == Tag::kSequence ? "a SEQUENCE" : "an INTEGER"; }

// Reads the next element, which must have tag `tag`, and names what is wrong
// when it cannot: nothing left (the enclosing SEQUENCE ends too early), a
// header that is not DER, or another tag. `field` names the element.
base::Status ReadField(Reader& seq, Tag tag, const std::string& field, Reader* content) {
  if (seq.empty()) return SyntaxError(kReasonSequenceTruncated);
  der::TlvHeader header;
  const der::HeaderError error = seq.PeekHeader(&header);
  if (error != der::HeaderError::kOk) return SyntaxError(der::HeaderErrorText(error));
  if (header.tag != tag) return StructureError(field + " is not " + Expected(tag));
  seq.ReadElement(tag, content);
  return {};
}

// Reads an INTEGER field's content octets.
base::Status ReadIntegerField(Reader& seq, const std::string& field, Bytes* out) {
  Reader content;
  if (base::Status status = ReadField(seq, Tag::kInteger, field, &content); !status.ok()) return status;
  switch (der::CheckIntegerContent(content.data())) {
    case der::IntegerError::kOk: break;
    case der::IntegerError::kEmpty: return StructureError(kReasonEmptyInteger);
    case der::IntegerError::kNotMinimal: return StructureError(kReasonIntegerNotMinimal);
  }
  *out = content.data();
  return {};
}

// Reads an INTEGER field that must fit in a signed 64-bit integer.
base::Status ReadInt64Field(Reader& seq, const std::string& field, int64_t* out) {
  Bytes content;
  if (base::Status status = ReadIntegerField(seq, field, &content); !status.ok()) return status;
  if (content.size() > sizeof(int64_t)) return StructureError(kReasonIntegerTooLarge);
  uint64_t bits = der::IsNegative(content) ? ~uint64_t{0} : 0;
  for (uint8_t octet : content) bits = (bits << 8) | octet;
  *out = static_cast<int64_t>(bits);
  return {};
}

// OtherPrimeInfos ::= SEQUENCE SIZE(1..MAX) OF OtherPrimeInfo
// OtherPrimeInfo ::= SEQUENCE {
//   prime        INTEGER,  -- ri
//   exponent     INTEGER,  -- di
//   coefficient  INTEGER   -- ti }
base::Status DecodeOtherPrimeInfos(Reader& key, DecodedKey* out) {
  Reader infos;
  if (base::Status status = ReadField(key, Tag::kSequence, "otherPrimeInfos", &infos); !status.ok())
    return status;
  out->has_other_prime_infos = true;
  while (!infos.empty()) {
    Reader info;
    OtherPrime prime;
    if (base::Status status = ReadField(infos, Tag::kSequence, "OtherPrimeInfo", &info); !status.ok())
      return status;
    if (base::Status status = ReadIntegerField(info, "prime", &prime.prime); !status.ok()) return status;
    if (base::Status status = ReadIntegerField(info, "exponent", &prime.exponent); !status.ok())
      return status;
    if (base::Status status = ReadIntegerField(info, "coefficient", &prime.coefficient); !status.ok())
      return status;
    if (!info.empty()) return StructureError(kReasonExtraElements);
    out->other_primes.push_back(prime);
  }
  // SIZE(1..MAX): a key without further primes leaves the field out.
  if (out->other_primes.empty()) return StructureError(kReasonNoOtherPrimes);
  return {};
}

// RSAPrivateKey ::= SEQUENCE {
//   version           Version,
//   modulus           INTEGER,  -- n
//   publicExponent    INTEGER,  -- e
//   privateExponent   INTEGER,  -- d
//   prime1            INTEGER,  -- p
//   prime2            INTEGER,  -- q
//   exponent1         INTEGER,  -- d mod (p-1)
//   exponent2         INTEGER,  -- d mod (q-1)
//   coefficient       INTEGER,  -- (inverse of q) mod p
//   otherPrimeInfos   OtherPrimeInfos OPTIONAL }
// Version ::= INTEGER { two-prime(0), multi(1) }
// exponent1, exponent2 and coefficient may be left out here. Returns the
// ASN.1 error text when the octets do not decode.
base::Status DecodeRsaPrivateKey(Bytes der, DecodedKey* out) {
  Reader input(der), key;
  // The outermost SEQUENCE cut short, or no octets at all.
  der::TlvHeader header;
  if (input.PeekHeader(&header) == der::HeaderError::kTruncated) {
    return SyntaxError(kReasonSequenceTruncated);
  }
  if (base::Status status = ReadField(input, Tag::kSequence, "RSAPrivateKey", &key); !status.ok())
    return status;
  if (base::Status status = ReadInt64Field(key, "version", &out->version); !status.ok()) return status;
  if (base::Status status = ReadIntegerField(key, "modulus", &out->n); !status.ok()) return status;
  if (base::Status status = ReadInt64Field(key, "publicExponent", &out->e); !status.ok()) return status;
  if (base::Status status = ReadIntegerField(key, "privateExponent", &out->d); !status.ok()) return status;
  if (base::Status status = ReadIntegerField(key, "prime1", &out->p); !status.ok()) return status;
  if (base::Status status = ReadIntegerField(key, "prime2", &out->q); !status.ok()) return status;
  // exponent1, exponent2, coefficient: present while INTEGERs follow.
  for (auto [field, name] : {std::pair{&out->dp, "exponent1"}, std::pair{&out->dq, "exponent2"},
                             std::pair{&out->qinv, "coefficient"}}) {
    if (!key.PeekTag(Tag::kInteger)) break;
    Bytes value;
    if (base::Status status = ReadIntegerField(key, name, &value); !status.ok()) return status;
    *field = value;
  }
  if (!key.empty()) {
    if (base::Status status = DecodeOtherPrimeInfos(key, out); !status.ok()) return status;
  }
  if (!key.empty()) return StructureError(kReasonExtraElements);
  if (!input.empty()) return SyntaxError(kReasonTrailingData);
  return {};
}

// ECPrivateKey ::= SEQUENCE {
//   version        INTEGER { ecPrivkeyVer1(1) } (ecPrivkeyVer1),
//   privateKey     OCTET STRING,
//   parameters [0] ECParameters {{ NamedCurve }} OPTIONAL,
//   publicKey  [1] BIT STRING OPTIONAL }
// (RFC 5915 section 3). True when `der` is exactly one such structure.
bool IsEcPrivateKey(Bytes der) {
  Reader input(der), key, parameters, public_key;
  int64_t version;
  Bytes private_key;
  bool has_parameters, has_public_key;
  return input.ReadElement(Tag::kSequence, &key) && input.empty() && key.ReadInteger(&version) &&
         key.ReadOctetString(&private_key) &&
         key.ReadOptionalElement(der::ContextTag(0, true), &parameters, &has_parameters) &&
         key.ReadOptionalElement(der::ContextTag(1, true), &public_key, &has_public_key) && key.empty();
}

// OneAsymmetricKey ::= SEQUENCE {
//   version                   Version,
//   privateKeyAlgorithm       PrivateKeyAlgorithmIdentifier,
//   privateKey                PrivateKey,
//   attributes            [0] Attributes OPTIONAL,
//   ...,
//   [[2: publicKey        [1] PublicKey OPTIONAL ]],
//   ... }
// (RFC 5958 section 2, which PKCS #8's PrivateKeyInfo is version 0 of).
// True when `der` is exactly one such structure.
bool IsPkcs8PrivateKey(Bytes der) {
  Reader input(der), key, algorithm, attributes, public_key;
  int64_t version;
  std::string oid;
  Bytes private_key, parameters;
  bool has_attributes, has_public_key;
  if (!input.ReadElement(Tag::kSequence, &key) || !input.empty() || !key.ReadInteger(&version) ||
      !key.ReadElement(Tag::kSequence, &algorithm) || !algorithm.ReadOid(&oid) ||
      (!algorithm.empty() && !algorithm.ReadAnyElementWithHeader(&parameters)) || !algorithm.empty() ||
      !key.ReadOctetString(&private_key) ||
      !key.ReadOptionalElement(der::ContextTag(0, true), &attributes, &has_attributes) ||
      !key.ReadOptionalElement(der::ContextTag(1, false), &public_key, &has_public_key)) {
    return false;
  }
  return key.empty();
}

// True when INTEGER content octets stand for zero or a negative number.
bool IsZeroOrNegative(Bytes content) {
  if (der::IsNegative(content)) return true;
  return content.size() == 1 && content[0] == 0;
}

SecretBignumPtr SecretBignum(Bytes content) {
  SecretBignumPtr bn = NewSecretBignum();
  if (bn && BN_bin2bn(content.data(), static_cast<int>(content.size()), bn.get()) == nullptr) {
    bn.reset();
  }
  return bn;
}

// True when 0 < crt_exponent < prime - 1 and crt_exponent * e = 1 mod (prime - 1).
bool IsCrtExponent(const BIGNUM* crt_exponent, const BIGNUM* e, const BIGNUM* prime_minus_1, BN_CTX* ctx) {
  SecretBignumPtr product = NewSecretBignum();
  return product && BN_cmp(crt_exponent, prime_minus_1) < 0 &&
         BN_mod_mul(product.get(), crt_exponent, e, prime_minus_1, ctx) && BN_is_one(product.get());
}

// The modulus, the public exponent and the two primes: an odd modulus, an
// odd public exponent from 2 to 2^31 - 1, p and q each smaller than n with
// p * q = n, and p != q.
base::Status CheckModulusAndPrimes(const PrivateKey& key, BN_CTX* ctx) {
  if (!BN_is_odd(key.n.get())) return base::MakeError(kErrEvenModulus);
  if (BN_is_negative(key.e.get()) || BN_cmp(key.e.get(), BN_value_one()) <= 0) {
    return base::MakeError(kErrExponentTooSmall);
  }
  if (!BN_is_odd(key.e.get())) return base::MakeError(kErrExponentEven);
  if (BN_num_bits(key.e.get()) > 31) return base::MakeError(kErrExponentTooLarge);
  if (BN_cmp(key.p.get(), key.n.get()) >= 0 || BN_cmp(key.q.get(), key.n.get()) >= 0) {
    return base::MakeError(kErrPrimeTooLarge);
  }
  SecretBignumPtr product = NewSecretBignum();
  if (!product || !BN_mul(product.get(), key.p.get(), key.q.get(), ctx)) {
    return base::MakeError(kErrArithmetic);
  }
  if (BN_cmp(product.get(), key.n.get()) != 0) return base::MakeError(kErrProduct);
  if (BN_cmp(key.p.get(), key.q.get()) == 0) return base::MakeError(kErrEqualPrimes);
  return {};
}

// Computes dP = d mod (p - 1), dQ = d mod (q - 1) and qInv = q^-1 mod p where
// the key left them out, then requires all three to be consistent with p, q
// and e. p and q are at least 3 here: their product is the odd modulus and
// each is smaller than it.
base::Status CompleteAndCheckCrt(PrivateKey& key, BN_CTX* ctx) {
  SecretBignumPtr p_minus_1 = NewSecretBignum(), q_minus_1 = NewSecretBignum();
  if (!p_minus_1 || !q_minus_1 || !BN_sub(p_minus_1.get(), key.p.get(), BN_value_one()) ||
      !BN_sub(q_minus_1.get(), key.q.get(), BN_value_one())) {
    return base::MakeError(kErrArithmetic);
  }
  for (auto [crt, prime_minus_1] :
       {std::pair{&key.dp, p_minus_1.get()}, std::pair{&key.dq, q_minus_1.get()}}) {
    if (*crt) continue;
    *crt = NewSecretBignum();
    if (!*crt || !BN_mod(crt->get(), key.d.get(), prime_minus_1, ctx)) {
      return base::MakeError(kErrArithmetic);
    }
  }
  if (!key.qinv) {
    key.qinv = NewSecretBignum();
    // No inverse exists when p and q have a common factor.
    if (!key.qinv || !BN_mod_inverse(key.qinv.get(), key.q.get(), key.p.get(), ctx)) {
      ERR_clear_error();
      return base::MakeError(kErrCrtCoefficient);
    }
  }
  if (!IsCrtExponent(key.dp.get(), key.e.get(), p_minus_1.get(), ctx) ||
      !IsCrtExponent(key.dq.get(), key.e.get(), q_minus_1.get(), ctx)) {
    return base::MakeError(kErrCrtExponent);
  }
  SecretBignumPtr product = NewSecretBignum();
  if (!product || BN_cmp(key.qinv.get(), key.p.get()) >= 0 ||
      !BN_mod_mul(product.get(), key.qinv.get(), key.q.get(), key.p.get(), ctx) ||
      !BN_is_one(product.get())) {
    return base::MakeError(kErrCrtCoefficient);
  }
  return {};
}

// Sizes: |p - q| longer than half the modulus's bit length less 100 bits,
// and d longer than half the modulus's bit length.
base::Status CheckSizes(const PrivateKey& key) {
  const int half_bits = BN_num_bits(key.n.get()) / 2;
  SecretBignumPtr difference = NewSecretBignum();
  if (!difference || !BN_sub(difference.get(), key.p.get(), key.q.get())) {
    return base::MakeError(kErrArithmetic);
  }
  if (BN_num_bits(difference.get()) <= half_bits - 100) return base::MakeError(kErrPrimesTooClose);
  if (BN_num_bits(key.d.get()) <= half_bits) return base::MakeError(kErrPrivateExponentTooSmall);
  return {};
}

// The bit length of a positive INTEGER's content octets.
int BitLength(Bytes content) {
  size_t i = 0;
  while (i < content.size() && content[i] == 0) ++i;
  if (i == content.size()) return 0;
  int bits = std::bit_width(static_cast<unsigned>(content[i]));
  const size_t rest = content.size() - i - 1;
  if (rest > static_cast<size_t>((INT32_MAX - 8) / 8)) return INT32_MAX;
  return bits + static_cast<int>(rest * 8);
}

// Validates a two-prime key and fills in the CRT values it left out, in the
// order of the checks; returns the first failure.
base::Status ValidateAndComplete(PrivateKey& key, BN_CTX* ctx) {
  if (base::Status status = CheckModulusAndPrimes(key, ctx); !status.ok()) return status;
  if (base::Status status = CompleteAndCheckCrt(key, ctx); !status.ok()) return status;
  return CheckSizes(key);
}

}  // namespace

base::Result<PrivateKey> ParsePkcs1PrivateKey(std::span<const uint8_t> der) {
  // 1, 2: decode; on failure tell other key formats apart.
  DecodedKey decoded;
  if (base::Status status = DecodeRsaPrivateKey(der, &decoded); !status.ok()) {
    if (IsEcPrivateKey(der)) return base::MakeError(kErrUseEc);
    if (IsPkcs8PrivateKey(der)) return base::MakeError(kErrUsePkcs8);
    return std::move(status).error();
  }

  // 3: version 0 (two primes) or 1 (more primes).
  if (decoded.version > 1) return base::MakeError(kErrVersion);

  // 4: positive numbers.
  for (Bytes value : {decoded.n, decoded.d, decoded.p, decoded.q}) {
    if (IsZeroOrNegative(value)) return base::MakeError(kErrNonPositiveValue);
  }
  for (const std::optional<Bytes>& value : {decoded.dp, decoded.dq, decoded.qinv}) {
    if (value && IsZeroOrNegative(*value)) return base::MakeError(kErrNonPositiveValue);
  }
  for (const OtherPrime& other : decoded.other_primes) {
    if (IsZeroOrNegative(other.prime)) return base::MakeError(kErrNonPositivePrime);
  }

  // 5: validation and completion, for two primes only, and for a modulus the
  // signing library takes. The size is known from the octets, before any
  // arithmetic: the checks below grow with the square of the modulus's size.
  if (const int bits = BitLength(decoded.n); bits > kMaxModulusBits) {
    return base::MakeError("rsa: " + std::to_string(bits) + "-bit keys are not supported (maximum " +
                           std::to_string(kMaxModulusBits) + " bits)");
  }
  if (decoded.has_other_prime_infos) return base::MakeError(kErrMultiPrime);
  PrivateKey key;
  key.n = BignumPtr(BN_bin2bn(decoded.n.data(), static_cast<int>(decoded.n.size()), nullptr));
  key.e = BignumPtr(BN_new());
  if (key.e) {
    // The exponent fits in 64 bits; its magnitude goes into the BIGNUM.
    const uint64_t magnitude =
        decoded.e < 0 ? 0 - static_cast<uint64_t>(decoded.e) : static_cast<uint64_t>(decoded.e);
    if (!BN_set_word(key.e.get(), magnitude)) key.e.reset();
    if (key.e) BN_set_negative(key.e.get(), decoded.e < 0);
  }
  key.d = SecretBignum(decoded.d);
  key.p = SecretBignum(decoded.p);
  key.q = SecretBignum(decoded.q);
  if (decoded.dp) key.dp = SecretBignum(*decoded.dp);
  if (decoded.dq) key.dq = SecretBignum(*decoded.dq);
  if (decoded.qinv) key.qinv = SecretBignum(*decoded.qinv);
  BnCtxPtr ctx(BN_CTX_secure_new());
  if (!key.n || !key.e || !key.d || !key.p || !key.q || (decoded.dp && !key.dp) || (decoded.dq && !key.dq) ||
      (decoded.qinv && !key.qinv) || !ctx) {
    return base::MakeError(kErrArithmetic);
  }
  if (base::Status status = ValidateAndComplete(key, ctx.get()); !status.ok())
    return std::move(status).error();
  return key;
}

}  // namespace pki::rsa
