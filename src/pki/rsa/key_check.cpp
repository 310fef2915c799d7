/*
 * Tests a private key's numbers against each other, stopping at the first relation that does not
 * hold. CheckKeyPair goes from presence to n, the CRT values and d, and ends with RoundTrip, which
 * uses the numbers together on a random value. A wrong value and a failed OpenSSL call both end in
 * an error with the same prefix, but only the first names the relation. Secret comparisons pass
 * through Declassified before the code branches on them.
 */
#include "pki/rsa/key_check.h"

#include <optional>
#include <string>

#include "pki/ossl/error.h"
#include "pki/rsa/constant_time.h"

namespace pki::rsa {
namespace {

constexpr const char* kCheckFailed = "rsa: key check failed";

// For a wrong value; failed OpenSSL calls use ossl::ErrorText instead.
base::Error Failed(const char* what) { return base::MakeError(std::string(kCheckFailed) + ": " + what); }

// Whether 0 < x < m and x * y = 1 mod m; `product` is scratch. Nullopt when
// the arithmetic failed.
std::optional<bool> IsInverse(const BIGNUM* x, const BIGNUM* y, const BIGNUM* m, BIGNUM* product,
                              BN_CTX* ctx) {
  // Each outcome is the check's verdict.
  const bool zero = Declassified(BN_is_zero(x) != 0);
  const bool negative = Declassified(BN_is_negative(x) != 0);
  const bool too_large = Declassified(BN_cmp(x, m) >= 0);
  // The product alone would also accept x + m: with m = 10 and y = 7, both 3 and 13 give 1. The
  // range test also turns away m = 0, as for p = 1, before anything is reduced by it.
  if (zero || negative || too_large) return false;
  if (!BN_mod_mul(product, x, y, m, ctx)) return std::nullopt;
  return Declassified(BN_is_one(product) != 0);
}

// m^e mod n taken back through the CRT values: c^dP mod p and c^dQ mod q,
// joined by Garner's formula m2 + q * (qInv * (m1 - m2) mod p). Sets `same`
// to whether that gives m again.
base::Status RoundTrip(const PrivateKey& key, BN_CTX* ctx, bool& same) {
  // With p = 11, q = 5, e = 3, dP = 7, dQ = 3, qInv = 9 and m = 7: c = 343 mod 55 = 13, m1 = 2^7
  // mod 11 = 7, m2 = 3^3 mod 5 = 2, h = 5 * 9 mod 11 = 1, and back = 1 * 5 + 2 = 7.
  SecretBignumPtr m = NewSecretBignum(), c = NewSecretBignum(), part = NewSecretBignum(),
                  m1 = NewSecretBignum(), m2 = NewSecretBignum(), h = NewSecretBignum(),
                  back = NewSecretBignum();
  // The Montgomery exponentiations need odd moduli, so an even one ends here as an error and
  // leaves `same` unset.
  if (!m || !c || !part || !m1 || !m2 || !h || !back ||
      !BN_priv_rand_range_ex(m.get(), key.n.get(), 0, ctx) ||
      !BN_mod_exp_mont(c.get(), m.get(), key.e.get(), key.n.get(), ctx, nullptr) ||
      !BN_nnmod(part.get(), c.get(), key.p.get(), ctx) ||
      !BN_mod_exp_mont_consttime(m1.get(), part.get(), key.dp.get(), key.p.get(), ctx, nullptr) ||
      !BN_nnmod(part.get(), c.get(), key.q.get(), ctx) ||
      !BN_mod_exp_mont_consttime(m2.get(), part.get(), key.dq.get(), key.q.get(), ctx, nullptr) ||
      !BN_mod_sub(h.get(), m1.get(), m2.get(), key.p.get(), ctx) ||
      !BN_mod_mul(h.get(), h.get(), key.qinv.get(), key.p.get(), ctx) ||
      !BN_mul(back.get(), h.get(), key.q.get(), ctx) || !BN_add(back.get(), back.get(), m2.get())) {
    return base::MakeError(ossl::ErrorText(kCheckFailed));
  }
  same = Declassified(BN_cmp(back.get(), m.get()) == 0);
  return {};
}

}  // namespace

base::Status CheckKeyPair(const PrivateKey& key) {
  if (!key.n || !key.e || !key.d || !key.p || !key.q || !key.dp || !key.dq || !key.qinv) {
    return Failed("a value is missing");
  }
  // Temporaries taken from this context hold secrets too, hence the secure variant.
  BnCtxPtr ctx(BN_CTX_secure_new());
  SecretBignumPtr p1 = NewSecretBignum(), q1 = NewSecretBignum(), product = NewSecretBignum();
  if (!ctx || !p1 || !q1 || !product || !BN_sub(p1.get(), key.p.get(), BN_value_one()) ||
      !BN_sub(q1.get(), key.q.get(), BN_value_one()) ||
      !BN_mul(product.get(), key.p.get(), key.q.get(), ctx.get())) {
    return base::MakeError(ossl::ErrorText(kCheckFailed));
  }
  if (Declassified(BN_cmp(product.get(), key.n.get()) != 0)) return Failed("n is not p * q");

  // The CRT values, then d.
  struct Inverse {
    const BIGNUM* x;
    const BIGNUM* y;
    const BIGNUM* m;
    const char* failure;
  };
  // The entries borrow their pointers from `key`, p1 and q1.
  const Inverse inverses[] = {
      {key.dp.get(), key.e.get(), p1.get(), "e * dP is not 1 mod (p - 1)"},
      {key.dq.get(), key.e.get(), q1.get(), "e * dQ is not 1 mod (q - 1)"},
      {key.qinv.get(), key.q.get(), key.p.get(), "q * qInv is not 1 mod p"},
  };
  for (const Inverse& inverse : inverses) {
    const std::optional<bool> holds = IsInverse(inverse.x, inverse.y, inverse.m, product.get(), ctx.get());
    if (!holds) return base::MakeError(ossl::ErrorText(kCheckFailed));
    if (!*holds) return Failed(inverse.failure);
  }
  // Testing both moduli is the same as testing their least common multiple, and d need not be
  // reduced: for p = 11, q = 5 and e = 3, both 7 and 27 pass.
  for (const BIGNUM* m : {p1.get(), q1.get()}) {
    if (!BN_mod_mul(product.get(), key.e.get(), key.d.get(), m, ctx.get())) {
      return base::MakeError(ossl::ErrorText(kCheckFailed));
    }
    if (!Declassified(BN_is_one(product.get()))) return Failed("e * d is not 1 mod (p - 1) and mod (q - 1)");
  }

  bool same = false;
  if (base::Status failed = RoundTrip(key, ctx.get(), same); !failed.ok()) return failed;
  if (!same) return Failed("a number taken through the public and private key does not come back");
  return {};
}

}  // namespace pki::rsa
