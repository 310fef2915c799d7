// Owning handles for OpenSSL objects. Business code never calls a *_free
// function itself; secrets are held in SecretBignumPtr, which clears them.
#ifndef PEMWRIGHT_PKI_RSA_OSSL_H_
#define PEMWRIGHT_PKI_RSA_OSSL_H_

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace pki::rsa {

struct BignumFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BignumClearFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct BnMontCtxFree {
  void operator()(BN_MONT_CTX* ctx) const { BN_MONT_CTX_free(ctx); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;
using SecretBignumPtr = std::unique_ptr<BIGNUM, BignumClearFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using BnMontCtxPtr = std::unique_ptr<BN_MONT_CTX, BnMontCtxFree>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;

// A new secret number: in the secure heap where it is set up, and marked for
// constant-time arithmetic. Null when OpenSSL is out of memory.
inline SecretBignumPtr NewSecretBignum() {
  SecretBignumPtr number(BN_secure_new());
  if (number) BN_set_flags(number.get(), BN_FLG_CONSTTIME);
  return number;
}

}  // namespace pki::rsa

#endif  // PEMWRIGHT_PKI_RSA_OSSL_H_
