// The lock that runs replacing files in one directory take, so that their
// renames never interleave.
#ifndef PEMWRIGHT_PKI_FILES_DIRECTORY_LOCK_H_
#define PEMWRIGHT_PKI_FILES_DIRECTORY_LOCK_H_

#include "pki/files/directory.h"

namespace pki::files {

// The name of the lock file, made only in a directory that someone may write
// and search but not read (see DirectoryLock). It stays, empty, for later
// runs; it ends in ".lock", so it is never taken for an output file.
inline constexpr char kLockFileName[] = ".pemwright.lock";

// Holds an exclusive lock on `dir` from construction, which waits for it,
// to destruction. The directory itself is locked (flock) where it could be
// opened for reading. A directory opened as a location only cannot be
// locked; there, and wherever the mode bits let some user write and search
// the directory without reading it (such as 0733), every run also locks the
// lock file kLockFileName in it, so runs that can read the directory and
// runs that cannot still exclude each other.
//
// Where neither lock can be had (a file system without flock, or a lock file
// that cannot be made in a directory that cannot be read), the lock is not
// held and the caller's renames go ahead unlocked: the lock only keeps
// concurrent runs apart, and each run's own files stay whole without it.
class DirectoryLock {
 public:
  explicit DirectoryLock(const Directory& dir);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int locked_dir_ = -1;  // the directory's descriptor, when locked; not owned
  int lock_file_ = -1;   // the lock file, when locked
};

}  // namespace pki::files

#endif  // PEMWRIGHT_PKI_FILES_DIRECTORY_LOCK_H_
