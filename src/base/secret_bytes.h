// A byte buffer for secrets: every block it frees is overwritten first, so no
// copy of a private key outlives its use, also not the blocks left behind
// when the buffer grows.
#ifndef PEMWRIGHT_PKI_SECRET_BYTES_H_
#define PEMWRIGHT_PKI_SECRET_BYTES_H_

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pki {

template <typename T>
struct ClearingAllocator {
  using value_type = T;

  ClearingAllocator() = default;
  template <typename U>
  ClearingAllocator(const ClearingAllocator<U>&) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <typename U>
  bool operator==(const ClearingAllocator<U>&) const {
    return true;
  }
};

using SecretBytes = std::vector<uint8_t, ClearingAllocator<uint8_t>>;

}  // namespace pki

#endif  // PEMWRIGHT_PKI_SECRET_BYTES_H_
