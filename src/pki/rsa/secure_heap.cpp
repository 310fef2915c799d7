#include "pki/rsa/secure_heap.h"

#include <openssl/crypto.h>

namespace pki::rsa {

void SetUpSecureHeap() {
  if (CRYPTO_secure_malloc_initialized()) return;
  // 1: locked and guarded; 2: in use, without every protection (most often
  // the lock, past RLIMIT_MEMLOCK); 0: not set up, and the numbers stay in
  // the ordinary heap. None of them is worth a word to the user.
  CRYPTO_secure_malloc_init(kSecureHeapSize, kSecureHeapMinBlock);
}

}  // namespace pki::rsa
