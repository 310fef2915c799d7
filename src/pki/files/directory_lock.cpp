#include "pki/files/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace pki::files {
namespace {

constexpr int kOpenAttempts = 100;

// Waits for an exclusive flock. False when the file system has none to give.
bool LockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether some class of users (owner, group, others) may write and search a
// directory of mode `mode` but not read it, and so cannot lock it.
bool WritableUnread(mode_t mode) {
  for (const mode_t shift : {6, 3, 0}) {
    const mode_t bits = (mode >> shift) & 07;
    if ((bits & 03) == 03 && (bits & 04) == 0) return true;
  }
  return false;
}

// Opens the lock file for reading, which is all that flock needs, making it
// when it is missing. It is made readable by all, so that every user who
// writes the directory can lock it. Returns -1 when it cannot be had.
int OpenLockFile(int dir_fd) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // Opened without O_CREAT first: an existing lock file of another user
    // in a sticky folder is one that O_CREAT may be refused
    // (protected_regular).
    int fd = ::openat(dir_fd, kLockFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != ENOENT) return -1;
    fd = ::openat(dir_fd, kLockFileName, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0444);
    if (fd >= 0) {
      // Past the umask. It holds nothing.
      ::fchmod(fd, 0444);
      return fd;
    }
    if (errno != EEXIST && errno != EINTR) return -1;
  }
  return -1;
}

}  // namespace

DirectoryLock::DirectoryLock(const Directory& dir) {
  if (dir.readable() && LockExclusive(dir.fd())) locked_dir_ = dir.fd();
  if (!dir.readable() || WritableUnread(dir.status().st_mode)) {
    lock_file_ = OpenLockFile(dir.fd());
    if (lock_file_ >= 0 && !LockExclusive(lock_file_)) {
      ::close(lock_file_);
      lock_file_ = -1;
    }
  }
}

DirectoryLock::~DirectoryLock() {
  // Closing the lock file releases its lock.
  if (lock_file_ >= 0) ::close(lock_file_);
  if (locked_dir_ >= 0) ::flock(locked_dir_, LOCK_UN);
}

}  // namespace pki::files
