// Private-key parsing: never crashes; an accepted key re-encodes to DER that
// parses again to the same encoding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pki/pkcs1.h"
#include "pki/pkcs1_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto key = pki::ParsePkcs1PrivateKey(std::span<const uint8_t>(data, size));
  if (!key.ok()) {
    if (key.error().message.empty()) std::abort();
    return 0;
  }
  const pki::SecretBytes der = pki::MarshalPkcs1PrivateKey(*key);
  const auto again = pki::ParsePkcs1PrivateKey(std::span<const uint8_t>(der.data(), der.size()));
  if (!again.ok()) std::abort();
  const pki::SecretBytes der_again = pki::MarshalPkcs1PrivateKey(*again);
  if (!std::equal(der.begin(), der.end(), der_again.begin(), der_again.end())) std::abort();
  return 0;
}
