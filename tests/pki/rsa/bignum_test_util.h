// Big numbers for the key generation tests: random ones and readable ones.
#ifndef PEMWRIGHT_TESTS_PKI_RSA_BIGNUM_TEST_UTIL_H_
#define PEMWRIGHT_TESTS_PKI_RSA_BIGNUM_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <string>

#include "pki/rsa/ossl.h"

namespace pki::rsa {

// A random number of `bits` bits, with BN_rand's `top` and `bottom` rules.
inline BignumPtr Random(int bits, int top, int bottom) {
  BignumPtr bn(BN_new());
  EXPECT_TRUE(BN_rand(bn.get(), bits, top, bottom));
  return bn;
}

// `bn` in hexadecimal, for messages.
inline std::string Hex(const BIGNUM* bn) {
  char* text = BN_bn2hex(bn);
  std::string out = text;
  OPENSSL_free(text);
  return out;
}

}  // namespace pki::rsa

#endif  // PEMWRIGHT_TESTS_PKI_RSA_BIGNUM_TEST_UTIL_H_
