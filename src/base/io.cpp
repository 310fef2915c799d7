/*
 * Loops around write and openat that retry after signals; WriteAll returns the error number,
 * OpenRetrying leaves it in errno.
 */
#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace base {

int WriteAll(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;  // a regular file never does this
    // Moves past the written bytes, so the next round continues there.
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return 0;
}

int OpenRetrying(int at, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(at, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace base
