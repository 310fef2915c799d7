// The PEM block finder: never crashes, and the bytes of any block it finds
// survive our own encoder and the finder again.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "pki/pem/decode.h"
#include "pki/pem/encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto block = pki::pem::FindBlock(std::span<const uint8_t>(data, size));
  if (!block) return 0;
  const std::string text = pki::pem::Encode("BLOCK", block->bytes);
  const auto again = pki::pem::FindBlock(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!again || again->label != "BLOCK" || again->bytes != block->bytes) std::abort();
  return 0;
}
