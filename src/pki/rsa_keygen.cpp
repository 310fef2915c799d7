/*
 * Makes a new RSA key with OpenSSL's EVP key generator and copies its numbers out. Only n, e, p
 * and q are taken from the generated key; the private exponent and CRT values are computed again
 * from e, p and q. A failed step returns an error instead of a partly filled key.
 */
#include "pki/rsa_keygen.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

namespace pki {
namespace {

SecretBignumPtr GetSecret(const EVP_PKEY* key, const char* name) {
  // A null start makes OpenSSL allocate the number, which the returned pointer then owns.
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) <= 0) return nullptr;
  return SecretBignumPtr(value);
}

}  // namespace

base::Result<RsaPrivateKey> GenerateRsaKey(int bits) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) {
    return base::MakeError(OpenSslErrorText("crypto/rsa: key generation failed"));
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    return base::MakeError(OpenSslErrorText("crypto/rsa: key generation failed"));
  }
  EvpPkeyPtr pkey(raw);

  RsaPrivateKey key;
  // n and e are public, so release() moves them into the plain pointer type.
  key.n = BignumPtr(GetSecret(pkey.get(), OSSL_PKEY_PARAM_RSA_N).release());
  key.e = BignumPtr(GetSecret(pkey.get(), OSSL_PKEY_PARAM_RSA_E).release());
  key.p = GetSecret(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  key.q = GetSecret(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  if (!key.n || !key.e || !key.p || !key.q) {
    return base::MakeError("crypto/rsa: key generation failed");
  }

  // Derive d from lcm(p-1, q-1), whatever the library chose, and the CRT
  // values from it.
  BnCtxPtr bn_ctx(BN_CTX_secure_new());
  SecretBignumPtr p1(BN_secure_new()), q1(BN_secure_new()), gcd(BN_secure_new()),
      lcm(BN_secure_new()), product(BN_secure_new());
  key.d.reset(BN_secure_new());
  key.dp.reset(BN_secure_new());
  key.dq.reset(BN_secure_new());
  key.qinv.reset(BN_secure_new());
  // Evaluation stops at the first failure, so the null checks must come before the arithmetic.
  // With p = 11, q = 7, e = 7: gcd(10, 6) = 2, lcm = 60 / 2 = 30, d = 13 (91 = 3 * 30 + 1), dp =
  // 3, dq = 1, qinv = 8 (56 = 5 * 11 + 1).
  if (!bn_ctx || !p1 || !q1 || !gcd || !lcm || !product || !key.d || !key.dp || !key.dq ||
      !key.qinv || !BN_sub(p1.get(), key.p.get(), BN_value_one()) ||
      !BN_sub(q1.get(), key.q.get(), BN_value_one()) ||
      !BN_gcd(gcd.get(), p1.get(), q1.get(), bn_ctx.get()) ||
      !BN_mul(product.get(), p1.get(), q1.get(), bn_ctx.get()) ||
      !BN_div(lcm.get(), nullptr, product.get(), gcd.get(), bn_ctx.get()) ||
      !BN_mod_inverse(key.d.get(), key.e.get(), lcm.get(), bn_ctx.get()) ||
      !BN_mod(key.dp.get(), key.d.get(), p1.get(), bn_ctx.get()) ||
      !BN_mod(key.dq.get(), key.d.get(), q1.get(), bn_ctx.get()) ||
      !BN_mod_inverse(key.qinv.get(), key.q.get(), key.p.get(), bn_ctx.get())) {
    return base::MakeError(OpenSslErrorText("crypto/rsa: key generation failed"));
  }
  return key;
}

}  // namespace pki
