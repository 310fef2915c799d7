// One whole key generation under valgrind's memcheck, with every byte that
// the prime search draws from the random source marked undefined: memcheck
// then reports each branch and each memory address that depends on a secret.
// The search (with the IFMA screen on its scalar model, as valgrind does not
// run AVX-512), the key's assembly, its check, its DER and PEM, and one
// signature. What is public by design is marked defined where it becomes
// public (Declassify in the sources, with the reason beside it); the rest of
// what memcheck reports from OpenSSL and from the DER writer is listed, with
// the reason, in keygen_taint.supp. ctest runs this under valgrind with
// --error-exitcode, so any other report fails the test.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "pki/pem/encode.h"
#include "pki/rsa/constant_time.h"
#include "pki/rsa/ifma_model.h"
#include "pki/rsa/key.h"
#include "pki/rsa/key_check.h"
#include "pki/rsa/keygen.h"
#include "pki/rsa/pkcs1.h"
#include "pki/rsa/prime_search.h"
#include "pki/rsa/secure_heap.h"

namespace {

using namespace pki::rsa;

// The IFMA screen on the model of the instructions, as the search calls it
// on a processor with IFMA.
base::Status ModelScreen(std::span<const BIGNUM* const> w, std::span<bool> passed) {
  struct Words {
    alignas(64) uint64_t v[2][kIfmaWords] = {};
    ~Words() { OPENSSL_cleanse(v, sizeof v); }
  } words;
  const IfmaNumber numbers[2] = {IfmaNumber(words.v[0]), IfmaNumber(words.v[1])};
  for (size_t i = 0; i < w.size(); ++i) {
    if (BN_bn2lebinpad(w[i], reinterpret_cast<unsigned char*>(words.v[i]), sizeof words.v[i]) < 0) {
      return base::MakeError("number too large for the model");
    }
  }
  bool verdicts[2] = {false, false};
  model::IfmaScreenBase2(numbers, static_cast<int>(w.size()), Declassified(BN_num_bits(w[0])), verdicts);
  for (size_t i = 0; i < w.size(); ++i) passed[i] = verdicts[i];
  return {};
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "keygen_taint: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  SetUpSecureHeap();
  PrimeSearchStats stats;
  PrimeSearchOptions options;
  options.stats = &stats;
  options.screen_path = ScreenPath::kIfma;
  options.screen = ModelScreen;
  auto key = GenerateKey(4096, options);
  if (!key.ok()) return Fail(key.error().message);
  if (base::Status failed = CheckKeyPair(*key); !failed.ok()) return Fail(failed.error().message);

  const base::SecretBytes der = MarshalPkcs1PrivateKey(*key);
  const std::string pem = pki::pem::Encode("RSA PRIVATE KEY", der);

  auto pkey = ToEvpPkey(*key);
  if (!pkey.ok()) return Fail(pkey.error().message);
  static const unsigned char kMessage[] = "a message to sign";
  EvpMdCtxPtr sign(EVP_MD_CTX_new());
  size_t size = 0;
  if (!sign || EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, pkey->get()) != 1 ||
      EVP_DigestSign(sign.get(), nullptr, &size, kMessage, sizeof kMessage) != 1) {
    return Fail("cannot sign");
  }
  std::vector<unsigned char> signature(size);
  if (EVP_DigestSign(sign.get(), signature.data(), &size, kMessage, sizeof kMessage) != 1) {
    return Fail("cannot sign");
  }
  // The signature is public.
  Declassify(signature.data(), size);
  EvpMdCtxPtr verify(EVP_MD_CTX_new());
  if (!verify || EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, pkey->get()) != 1 ||
      EVP_DigestVerify(verify.get(), signature.data(), size, kMessage, sizeof kMessage) != 1) {
    return Fail("the signature does not verify");
  }
  std::printf(
      "keygen_taint: one 4096-bit key: %llu candidates, %llu screened, %zu octets of DER, %zu of PEM\n",
      static_cast<unsigned long long>(stats.candidates), static_cast<unsigned long long>(stats.screened),
      der.size(), pem.size());
  return 0;
}
