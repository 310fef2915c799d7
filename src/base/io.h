// The two loops that every write and open of the program goes through:
// going on after short writes, and retrying a call that a signal cut short.
#ifndef PEMWRIGHT_BASE_IO_H_
#define PEMWRIGHT_BASE_IO_H_

#include <sys/types.h>

#include <span>

namespace base {

// Writes all of `bytes` to `fd`, going on after short writes and after
// writes that a signal interrupted. Returns 0 or the errno of the write that
// failed (EIO for one that wrote nothing).
int WriteAll(int fd, std::span<const char> bytes);

// openat(2), retried while a signal interrupts it. Returns the descriptor,
// or -1 with errno set.
int OpenRetrying(int at, const char* path, int flags, mode_t mode = 0);

}  // namespace base

#endif  // PEMWRIGHT_BASE_IO_H_
