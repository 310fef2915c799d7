// Private-key parsing: never crashes; an accepted key re-encodes to DER that
// parses again to the same encoding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pki/rsa/pkcs1.h"
#include "pki/rsa/pkcs1_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto key = pki::rsa::ParsePkcs1PrivateKey(std::span<const uint8_t>(data, size));
  if (!key.ok()) {
    if (key.error().message.empty()) std::abort();
    return 0;
  }
  const base::SecretBytes der = pki::rsa::MarshalPkcs1PrivateKey(*key);
  const auto again = pki::rsa::ParsePkcs1PrivateKey(std::span<const uint8_t>(der.data(), der.size()));
  if (!again.ok()) std::abort();
  const base::SecretBytes der_again = pki::rsa::MarshalPkcs1PrivateKey(*again);
  if (!std::equal(der.begin(), der.end(), der_again.begin(), der_again.end())) std::abort();
  return 0;
}
