#include "pki/rsa/pkcs1.h"

#include <cassert>
#include <utility>

#include "pki/der/builder.h"
#include "pki/rsa/constant_time.h"

namespace pki::rsa {
namespace {

// Big-endian octets of `bn` in a buffer that is cleared when freed.
base::SecretBytes SecretBignumBytes(const BIGNUM* bn) {
  assert(bn != nullptr);
  // The number's length in octets shows in the key file.
  base::SecretBytes out(static_cast<size_t>(Declassified(BN_num_bytes(bn))));
  if (!out.empty()) BN_bn2bin(bn, out.data());
  return out;
}

}  // namespace

base::SecretBytes MarshalPkcs1PrivateKey(const PrivateKey& key) {
  // RSAPrivateKey ::= SEQUENCE {
  //     version           Version,
  //     modulus           INTEGER,  -- n
  //     publicExponent    INTEGER,  -- e
  //     privateExponent   INTEGER,  -- d
  //     prime1            INTEGER,  -- p
  //     prime2            INTEGER,  -- q
  //     exponent1         INTEGER,  -- d mod (p-1)
  //     exponent2         INTEGER,  -- d mod (q-1)
  //     coefficient       INTEGER,  -- (inverse of q) mod p
  //     otherPrimeInfos   OtherPrimeInfos OPTIONAL }
  const BIGNUM* const fields[] = {key.n.get(), key.e.get(),  key.d.get(),  key.p.get(),
                                  key.q.get(), key.dp.get(), key.dq.get(), key.qinv.get()};
  der::Builder b;
  b.AddSequence([&](der::Builder& seq) {
    seq.AddInteger(0);  // two primes
    for (const BIGNUM* field : fields) seq.AddUnsignedInteger(SecretBignumBytes(field));
  });
  base::Result<base::SecretBytes> der = b.FinishSecret();
  assert(der.ok());  // nothing above can fail
  return std::move(der).value();
}

std::vector<uint8_t> MarshalPkcs1PublicKey(const PublicKey& key) {
  // RSAPublicKey ::= SEQUENCE {
  //     modulus           INTEGER,  -- n
  //     publicExponent    INTEGER   -- e }
  der::Builder b;
  b.AddSequence([&](der::Builder& seq) {
    seq.AddUnsignedInteger(BignumBytes(key.n.get()));
    seq.AddUnsignedInteger(BignumBytes(key.e.get()));
  });
  base::Result<std::vector<uint8_t>> der = b.Finish();
  assert(der.ok());
  return std::move(der).value();
}

}  // namespace pki::rsa
