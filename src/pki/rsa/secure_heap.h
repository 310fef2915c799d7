// OpenSSL's secure heap for the secret numbers of keys.
#ifndef PEMWRIGHT_PKI_RSA_SECURE_HEAP_H_
#define PEMWRIGHT_PKI_RSA_SECURE_HEAP_H_

#include <cstddef>

namespace pki::rsa {

// The heap's size. It hands out blocks of powers of two and fails an
// allocation when no block is left, so it is sized well above the peak: a
// run that loads a 16384-bit CA key (the largest accepted) and makes a new
// 4096-bit key needs between 16 and 32 KiB, one with a 4096-bit CA key
// between 8 and 16 KiB.
inline constexpr size_t kSecureHeapSize = size_t{1} << 17;
inline constexpr size_t kSecureHeapMinBlock = 32;

// Sets up the secure heap once per process, to be called at start-up before
// any secret number exists: from then on the numbers made with
// BN_secure_new and BN_CTX_secure_new (every private key value, the primes'
// candidates and the temporaries derived from them) live in memory that is
// locked against swapping where RLIMIT_MEMLOCK allows, left out of core
// dumps, and cleared when freed. Where the heap cannot be set up, they stay
// in the ordinary heap, as without this call, and nothing is said. OpenSSL
// releases the heap at exit when nothing is left in it.
void SetUpSecureHeap();

}  // namespace pki::rsa

#endif  // PEMWRIGHT_PKI_RSA_SECURE_HEAP_H_
