// The secure heap: once set up, it holds the secret numbers of keys, made or
// read, and has room for the largest run the program makes; nothing is left
// in it once the keys are gone. A process of its own, as in the program:
// the heap stays for the rest of the process.

#include "pki/rsa/secure_heap.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pki/certificate.h"
#include "pki/issuance.h"
#include "pki/pem/decode.h"
#include "pki/rsa/keygen.h"
#include "pki/rsa/pkcs1.h"
#include "pki/rsa/pkcs1_parse.h"
#include "pki/test_util.h"
#include "pki/x509/parse.h"
#include "pki/x509/sign.h"

namespace pki::rsa {
namespace {

PrivateKey LoadKey(const std::string& name) {
  std::ifstream in(std::string(PEMWRIGHT_TESTDATA) + "/pkcs1/" + name, std::ios::binary);
  const std::vector<uint8_t> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto block = pem::FindBlock(text);
  EXPECT_TRUE(block.has_value());
  return ParsePkcs1PrivateKey(block->bytes).value();
}

// The octets of the secret numbers of `key`, each marked for the secure heap.
size_t SecretOctets(const PrivateKey& key) {
  const struct {
    const char* name;
    const BIGNUM* number;
  } secrets[] = {{"d", key.d.get()},   {"p", key.p.get()},   {"q", key.q.get()},
                 {"dP", key.dp.get()}, {"dQ", key.dq.get()}, {"qInv", key.qinv.get()}};
  size_t octets = 0;
  for (const auto& secret : secrets) {
    EXPECT_TRUE(BN_get_flags(secret.number, BN_FLG_SECURE)) << secret.name;
    octets += static_cast<size_t>(BN_num_bytes(secret.number));
  }
  EXPECT_FALSE(BN_get_flags(key.n.get(), BN_FLG_SECURE)) << "n";
  return octets;
}

class SecureHeapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetUpSecureHeap();
    // OpenSSL keeps the state of its random generators in the heap from
    // their first use to the end of the process (or of their thread); they
    // are made here, so that the tests see only what keys take.
    unsigned char octet = 0;
    ASSERT_EQ(RAND_bytes(&octet, 1), 1);
    ASSERT_EQ(RAND_priv_bytes(&octet, 1), 1);
  }
};

TEST_F(SecureHeapTest, HoldsTheSecretNumbersOfKeys) {
  ASSERT_EQ(CRYPTO_secure_malloc_initialized(), 1);
  SetUpSecureHeap();  // a second call leaves the heap as it is
  const size_t used_before = CRYPTO_secure_used();
  {
    // The heap holds at least the octets of the secret numbers while the
    // key lives; BIGNUMs keep only their digits there.
    auto key = GenerateKey(2048);
    ASSERT_TRUE(key.ok()) << key.error().message;
    const size_t generated = SecretOctets(*key);
    EXPECT_GE(CRYPTO_secure_used(), used_before + generated) << "generated";

    const base::SecretBytes der = MarshalPkcs1PrivateKey(*key);
    auto parsed = ParsePkcs1PrivateKey(der);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_GE(CRYPTO_secure_used(), used_before + generated + SecretOctets(*parsed)) << "read back";
  }
  // Numbers left behind in the heap would be leaks that no leak checker
  // sees there.
  EXPECT_EQ(CRYPTO_secure_used(), used_before);
}

// The largest run: a server certificate signed by a CA with a key of 16384
// bits (the most the program reads), for a new 4096-bit key, all in the heap.
TEST_F(SecureHeapTest, HasRoomForTheLargestIssuance) {
  const size_t used_before = CRYPTO_secure_used();
  {
    const PrivateKey ca_key = LoadKey("rsa16384.key");
    ASSERT_EQ(BN_num_bits(ca_key.n.get()), 16384);
    x509::CertificateTemplate ca;
    ca.common_name = "ca";
    ca.not_before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ca.not_after = ca.not_before + std::chrono::hours(24);
    ca.is_ca = true;
    ca.basic_constraints_valid = true;
    auto ca_der = x509::SignCertificate(ca, nullptr, PublicKeyOf(ca_key), ca_key);
    ASSERT_TRUE(ca_der.ok()) << ca_der.error().message;
    auto ca_cert = x509::ParseCertificate(*ca_der);
    ASSERT_TRUE(ca_cert.ok()) << ca_cert.error().message;

    Issuer issuer;
    issuer.Key = CloneKey(ca_key);
    issuer.Certificate = std::move(*ca_cert);
    x509::CertificateTemplate leaf = ca;
    leaf.common_name = "server";
    leaf.is_ca = false;
    pki_test::TempDir dir;
    const base::Status status = GenerateKeyAndCertificate(issuer, leaf, dir.path());
    EXPECT_TRUE(status.ok()) << status.error().message;
  }
  EXPECT_EQ(CRYPTO_secure_used(), used_before);
}

}  // namespace
}  // namespace pki::rsa
