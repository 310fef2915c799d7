// The consistency check of new keys: a generated key passes, and every
// value changed on its own is refused with the text that names it.

#include "pki/rsa/key_check.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <functional>
#include <string>

#include "pki/rsa/keygen.h"
#include "pki/rsa/ossl.h"

namespace pki::rsa {
namespace {

class KeyCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new PrivateKey(GenerateKey(2048).value()); }
  static void TearDownTestSuite() { delete key_; }

  static PrivateKey* key_;
};

PrivateKey* KeyCheckTest::key_ = nullptr;

void Add(BIGNUM* x, const BIGNUM* y) { ASSERT_TRUE(BN_add(x, x, y)); }
void AddWord(BIGNUM* x, unsigned long w) { ASSERT_TRUE(BN_add_word(x, w)); }
void SubWord(BIGNUM* x, unsigned long w) { ASSERT_TRUE(BN_sub_word(x, w)); }

// Replaces p by the composite k * p for the first small k that leaves every
// modular relation computable, and recomputes n, d and the CRT values from
// it: a key whose values agree with one another, but whose "p" is no prime.
void MakePComposite(PrivateKey& key) {
  BnCtxPtr ctx(BN_CTX_new());
  BignumPtr p1(BN_new()), q1(BN_new()), gcd(BN_new()), lcm(BN_new());
  for (unsigned long k = 3;; k += 2) {
    BignumPtr p(BN_dup(key.p.get()));
    ASSERT_TRUE(BN_mul_word(p.get(), k));
    ASSERT_TRUE(BN_sub(p1.get(), p.get(), BN_value_one()) && BN_sub(q1.get(), key.q.get(), BN_value_one()) &&
                BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) &&
                BN_mul(lcm.get(), p1.get(), q1.get(), ctx.get()) &&
                BN_div(lcm.get(), nullptr, lcm.get(), gcd.get(), ctx.get()));
    if (BN_mod_inverse(key.d.get(), key.e.get(), lcm.get(), ctx.get()) == nullptr ||
        BN_mod_inverse(key.qinv.get(), key.q.get(), p.get(), ctx.get()) == nullptr) {
      continue;
    }
    ASSERT_TRUE(BN_copy(key.p.get(), p.get()) && BN_mul(key.n.get(), key.p.get(), key.q.get(), ctx.get()) &&
                BN_mod(key.dp.get(), key.d.get(), p1.get(), ctx.get()) &&
                BN_mod(key.dq.get(), key.d.get(), q1.get(), ctx.get()));
    return;
  }
}

TEST_F(KeyCheckTest, RefusesEveryInconsistentValue) {
  struct Row {
    const char* name;
    std::function<void(PrivateKey&)> change;
    std::string error;  // empty: the key passes
  };
  const Row rows[] = {
      {"the key as generated", [](PrivateKey&) {}, ""},
      {"n not p * q", [](PrivateKey& k) { AddWord(k.n.get(), 2); }, "n is not p * q"},
      {"dP off by one", [](PrivateKey& k) { AddWord(k.dp.get(), 1); }, "e * dP is not 1 mod (p - 1)"},
      // Right modulo p - 1, but no longer d mod (p - 1).
      {"dP plus p - 1",
       [](PrivateKey& k) {
         Add(k.dp.get(), k.p.get());
         SubWord(k.dp.get(), 1);
       },
       "e * dP is not 1 mod (p - 1)"},
      {"dP zero", [](PrivateKey& k) { BN_zero(k.dp.get()); }, "e * dP is not 1 mod (p - 1)"},
      {"dQ off by one", [](PrivateKey& k) { SubWord(k.dq.get(), 1); }, "e * dQ is not 1 mod (q - 1)"},
      {"qInv off by one", [](PrivateKey& k) { AddWord(k.qinv.get(), 1); }, "q * qInv is not 1 mod p"},
      {"qInv plus p", [](PrivateKey& k) { Add(k.qinv.get(), k.p.get()); }, "q * qInv is not 1 mod p"},
      {"p and q swapped", [](PrivateKey& k) { std::swap(k.p, k.q); }, "e * dP is not 1 mod (p - 1)"},
      {"d off by two", [](PrivateKey& k) { AddWord(k.d.get(), 2); },
       "e * d is not 1 mod (p - 1) and mod (q - 1)"},
      {"qInv missing", [](PrivateKey& k) { k.qinv.reset(); }, "a value is missing"},
      // Every relation holds; only the round trip sees that p is no prime.
      {"p composite", MakePComposite, "a number taken through the public and private key does not come back"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrivateKey key = CloneKey(*key_);
    row.change(key);
    const base::Status status = CheckKeyPair(key);
    if (row.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message;
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, "rsa: key check failed: " + row.error);
    }
  }
}

}  // namespace
}  // namespace pki::rsa
