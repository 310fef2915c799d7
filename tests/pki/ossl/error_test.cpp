#include "pki/ossl/error.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

namespace {

// The reason of the newest error takes the place of the caller's own text
// after its area; the queue is empty afterwards.
TEST(OsslErrorTest, ReasonReplacesTheTextAfterTheArea) {
  ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr), 1);
  const char* no_inverse = ERR_reason_error_string(ERR_PACK(ERR_LIB_BN, 0, BN_R_NO_INVERSE));
  ASSERT_NE(no_inverse, nullptr);
  struct ErrorCase {
    const char* name;
    int reason;  // BN error reason to raise, 0 for none
    const char* fallback;
    std::string want;
  };
  const ErrorCase cases[] = {
      {"an error in the queue", BN_R_NO_INVERSE, "rsa: signing failed", std::string("rsa: ") + no_inverse},
      {"an empty queue", 0, "rsa: signing failed", "rsa: signing failed"},
      {"a fallback without an area", BN_R_NO_INVERSE, "failed", "failed"},
  };
  for (const ErrorCase& row : cases) {
    SCOPED_TRACE(row.name);
    ERR_clear_error();
    if (row.reason != 0) ERR_raise(ERR_LIB_BN, row.reason);
    EXPECT_EQ(pki::ossl::ErrorText(row.fallback), row.want);
    EXPECT_EQ(ERR_peek_last_error(), 0UL);
  }
}

}  // namespace
