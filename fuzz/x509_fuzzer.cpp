// Certificate parsing: never crashes; an accepted certificate keeps its
// exact input as its encoding, and a refusal always says why.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pki/x509/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> der(data, size);
  const auto cert = pki::x509::ParseCertificate(der);
  if (cert.ok()) {
    if (!std::equal(der.begin(), der.end(), cert->raw.begin(), cert->raw.end())) std::abort();
  } else if (cert.error().message.rfind("x509: ", 0) != 0) {
    std::abort();
  }
  return 0;
}
