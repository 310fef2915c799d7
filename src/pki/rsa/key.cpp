/*
 * Copies RSA keys and turns their numbers into OpenSSL key objects or plain octets. Both ToEvpPkey
 * overloads collect the numbers in a parameter builder under OpenSSL's names, then leave the rest
 * to FromParams, which makes the key object from them. The copying functions report no error: a
 * number that could not be copied is left null in the result.
 */
#include "pki/rsa/key.h"

#include <openssl/core_names.h>

#include <string>

#include "pki/ossl/error.h"

namespace pki::rsa {
namespace {

BignumPtr Dup(const BIGNUM* bn) { return BignumPtr(BN_dup(bn)); }
// The copy goes into a number from NewSecretBignum, not through BN_dup, so that it is marked for
// constant-time arithmetic whatever the flags of `bn`, which must not be null.
SecretBignumPtr DupSecret(const BIGNUM* bn) {
  SecretBignumPtr copy = NewSecretBignum();
  if (copy && BN_copy(copy.get(), bn) == nullptr) copy.reset();
  return copy;
}

base::Result<EvpPkeyPtr> FromParams(OSSL_PARAM_BLD* bld, int selection) {
  // The builder holds only pointers to the numbers; they are copied into the array here, so the
  // key must live until this call.
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) {
    return base::MakeError(ossl::ErrorText("rsa: cannot build key"));
  }
  // Null makes EVP_PKEY_fromdata allocate the object, which the returned handle then owns.
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0) {
    return base::MakeError(ossl::ErrorText("rsa: cannot build key"));
  }
  return EvpPkeyPtr(raw);
}

}  // namespace

PublicKey PublicKeyOf(const PrivateKey& key) { return {Dup(key.n.get()), Dup(key.e.get())}; }

bool SamePublicKey(const PublicKey& a, const PublicKey& b) {
  // A missing number makes the keys differ, even when both lack it.
  return a.n && b.n && a.e && b.e && BN_cmp(a.n.get(), b.n.get()) == 0 && BN_cmp(a.e.get(), b.e.get()) == 0;
}

PrivateKey CloneKey(const PrivateKey& key) {
  return {Dup(key.n.get()),        Dup(key.e.get()),         DupSecret(key.d.get()),
          DupSecret(key.p.get()),  DupSecret(key.q.get()),   DupSecret(key.dp.get()),
          DupSecret(key.dq.get()), DupSecret(key.qinv.get())};
}

base::Result<EvpPkeyPtr> ToEvpPkey(const PrivateKey& key) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, key.n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, key.e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, key.d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, key.p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, key.q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, key.dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, key.dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.qinv.get())) {
    return base::MakeError(ossl::ErrorText("rsa: cannot build key"));
  }
  return FromParams(bld.get(), EVP_PKEY_KEYPAIR);
}

base::Result<EvpPkeyPtr> ToEvpPkey(const PublicKey& key) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, key.n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, key.e.get())) {
    return base::MakeError(ossl::ErrorText("rsa: cannot build key"));
  }
  return FromParams(bld.get(), EVP_PKEY_PUBLIC_KEY);
}

std::vector<uint8_t> BignumBytes(const BIGNUM* bn) {
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  // 65537 gives the octets 01 00 01; zero has none to write.
  if (!out.empty()) BN_bn2bin(bn, out.data());
  return out;
}

}  // namespace pki::rsa
