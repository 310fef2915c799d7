// The lock that runs replacing files in one directory take, so that their
// renames never interleave.
#ifndef PEMWRIGHT_PKI_FILES_DIRECTORY_LOCK_H_
#define PEMWRIGHT_PKI_FILES_DIRECTORY_LOCK_H_

#include "base/error.h"
#include "pki/files/directory.h"

namespace pki::files {

// The name of the lock file. It stays, empty and readable by all, for later
// runs; it ends in ".lock", so it is never taken for an output file.
inline constexpr char kLockFileName[] = ".pemwright.lock";

// An exclusive lock on a directory, held from Take to destruction.
//
// Every run locks the same object: the lock file kLockFileName in the
// directory, never the directory itself. Whoever may replace files in a
// directory may make names in it, so may make the lock file, and, since it
// is readable by all, open and lock it, whatever else the mode bits or ACLs
// let that user do with the directory (read it or only search it). The
// lock file is opened without following a link and without blocking, and
// must be a regular file: a link, FIFO, socket or directory that someone
// put at its name fails the run instead of hanging it or turning the lock
// off.
class DirectoryLock {
 public:
  // Checks, before any work is done, that the lock of `dir` can be had
  // later: makes the lock file when it is missing and opens it. A directory
  // where the caller may not make names is left to the step that makes the
  // output files, which fails for the same reason. Fails with "lock
  // PATH: REASON", where REASON is "not a regular file" for anything but a
  // regular file at the lock file's name.
  static base::Status Check(const Directory& dir);

  // Takes the lock, waiting for it as long as another process holds it. A
  // wait that lasts about a second is named once in a log entry: "waiting
  // for another process to release the lock on DIR (PATH)". The wait is no
  // shield from termination signals. On a file system that has no flock to
  // give, the lock is not held and the caller goes ahead unlocked: the lock
  // only keeps concurrent runs apart, and each run's own files stay whole
  // without it. Fails with "lock PATH: REASON".
  static base::Result<DirectoryLock> Take(const Directory& dir);

  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}

  int fd_ = -1;  // the locked lock file, when locked
};

}  // namespace pki::files

#endif  // PEMWRIGHT_PKI_FILES_DIRECTORY_LOCK_H_
