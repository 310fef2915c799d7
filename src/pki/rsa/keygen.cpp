#include "pki/rsa/keygen.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <optional>
#include <string>
#include <utility>

#include "pki/ossl/error.h"
#include "pki/rsa/prime_search.h"

namespace pki::rsa {
namespace {

constexpr const char* kKeygenFailed = "rsa: key generation failed";
constexpr const char* kNoUsablePair = "rsa: key generation found no usable prime pair";

// Prime pairs drawn for one key at most. AssembleKey turns a pair down only
// in cases that are all but impossible, so that a second draw already points
// to a fault.
constexpr int kMaxPairs = 4;

// Builds the key from two confirmed primes. Returns no key when the primes
// must be drawn again: e has no inverse modulo lcm(p - 1, q - 1), or d is not
// above 2^(bits/2) (both all but impossible).
base::Result<std::optional<PrivateKey>> AssembleKey(int bits, SecretBignumPtr p,
                                                    SecretBignumPtr q) {
  // The larger prime first, as is customary; the key format requires no order.
  if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);
  BN_set_flags(p.get(), BN_FLG_CONSTTIME);
  BN_set_flags(q.get(), BN_FLG_CONSTTIME);

  BnCtxPtr ctx(BN_CTX_secure_new());
  PrivateKey key;
  key.n.reset(BN_new());
  key.e.reset(BN_new());
  key.d = NewSecretBignum();
  key.dp = NewSecretBignum();
  key.dq = NewSecretBignum();
  key.qinv = NewSecretBignum();
  SecretBignumPtr p1 = NewSecretBignum(), q1 = NewSecretBignum(), gcd = NewSecretBignum(),
                  product = NewSecretBignum(), lcm = NewSecretBignum();
  BignumPtr d_floor(BN_new());
  if (!ctx || !key.n || !key.e || !key.d || !key.dp || !key.dq || !key.qinv || !p1 || !q1 ||
      !gcd || !product || !lcm || !d_floor || !BN_set_word(key.e.get(), kPublicExponent) ||
      !BN_set_bit(d_floor.get(), bits / 2) || !BN_mul(key.n.get(), p.get(), q.get(), ctx.get()) ||
      !BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
      !BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) ||
      !BN_mul(product.get(), p1.get(), q1.get(), ctx.get()) ||
      !BN_div(lcm.get(), nullptr, product.get(), gcd.get(), ctx.get())) {
    return base::MakeError(ossl::ErrorText(kKeygenFailed));
  }
  // Two primes with their top two bits set always give exactly `bits` bits.
  if (BN_num_bits(key.n.get()) != bits) return std::optional<PrivateKey>();

  // d = e^-1 mod lcm(p - 1, q - 1).
  if (BN_mod_inverse(key.d.get(), key.e.get(), lcm.get(), ctx.get()) == nullptr) {
    const unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_BN && ERR_GET_REASON(code) == BN_R_NO_INVERSE) {
      ERR_clear_error();
      return std::optional<PrivateKey>();
    }
    return base::MakeError(ossl::ErrorText(kKeygenFailed));
  }
  if (BN_cmp(key.d.get(), d_floor.get()) <= 0) return std::optional<PrivateKey>();

  if (!BN_mod(key.dp.get(), key.d.get(), p1.get(), ctx.get()) ||
      !BN_mod(key.dq.get(), key.d.get(), q1.get(), ctx.get()) ||
      BN_mod_inverse(key.qinv.get(), q.get(), p.get(), ctx.get()) == nullptr) {
    return base::MakeError(ossl::ErrorText(kKeygenFailed));
  }
  key.p = std::move(p);
  key.q = std::move(q);
  return std::optional<PrivateKey>(std::move(key));
}

}  // namespace

base::Result<PrivateKey> GenerateKey(int bits) { return GenerateKey(bits, PrimeSearchOptions()); }

base::Result<PrivateKey> GenerateKey(int bits, const PrimeSearchOptions& options) {
  if (bits < 1024 || bits % 2 != 0) {
    return base::MakeError("rsa: unsupported key size " + std::to_string(bits));
  }
  for (int pair = 0; pair < kMaxPairs; ++pair) {
    auto primes = FindPrimePair(bits / 2, options);
    if (!primes.ok()) return std::move(primes).error();
    auto key = AssembleKey(bits, std::move(primes->first), std::move(primes->second));
    if (!key.ok()) return std::move(key).error();
    if (key->has_value()) return std::move(**key);
  }
  return base::MakeError(kNoUsablePair);
}

}  // namespace pki::rsa
