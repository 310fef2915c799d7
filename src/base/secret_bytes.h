// A byte buffer for secrets: every block it frees is overwritten first, so no
// copy of a private key outlives its use, also not the blocks left behind
// when the buffer grows.
#ifndef PEMWRIGHT_BASE_SECRET_BYTES_H_
#define PEMWRIGHT_BASE_SECRET_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/platform.h"

namespace base {

template <typename T>
struct ClearingAllocator {
  using value_type = T;

  ClearingAllocator() = default;
  template <typename U>
  ClearingAllocator(const ClearingAllocator<U>&) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    SecureZero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <typename U>
  bool operator==(const ClearingAllocator<U>&) const {
    return true;
  }
};

using SecretBytes = std::vector<uint8_t, ClearingAllocator<uint8_t>>;

}  // namespace base

#endif  // PEMWRIGHT_BASE_SECRET_BYTES_H_
