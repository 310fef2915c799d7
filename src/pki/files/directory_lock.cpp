#include "pki/files/directory_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/io.h"
#include "base/log.h"
#include "pki/files/file_error.h"

namespace pki::files {
namespace {

constexpr char kNotRegular[] = "not a regular file";
constexpr int kOpenAttempts = 100;
// Without following a link (which fails with ELOOP) and without waiting for
// a FIFO's writer (a FIFO opens at once); a socket fails with ENXIO.
constexpr int kLockOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Why the lock file could not be opened.
struct OpenFailure {
  int error;      // an errno, or 0 for something that is not a regular file
  bool creating;  // failed while making the lock file
};

base::Error LockError(const Directory& dir, const OpenFailure& failure) {
  const std::string path = dir.PathOf(kLockFileName);
  if (failure.error == 0) return base::MakeError("lock " + path + ": " + kNotRegular);
  return FileError("lock", path, failure.error);
}

// Opens the lock file for reading, which is all that flock needs, making it
// when it is missing, readable by all so that every user who writes the
// directory can lock it. Returns the descriptor or the failure (as -1).
int OpenLockFile(const Directory& dir, OpenFailure& failure) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // Opened without O_CREAT first: an existing lock file of another user
    // in a sticky folder is one that O_CREAT may be refused
    // (protected_regular).
    int fd = base::OpenRetrying(dir.fd(), kLockFileName, kLockOpen);
    if (fd < 0 && errno == ENOENT) {
      fd = base::OpenRetrying(dir.fd(), kLockFileName, kLockOpen | O_CREAT | O_EXCL, 0444);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) {
        failure = {errno, true};
        return -1;
      }
      // Past the umask. It holds nothing.
      ::fchmod(fd, 0444);
    }
    if (fd < 0) {
      failure = {errno == ELOOP || errno == ENXIO ? 0 : errno, false};
      return -1;
    }
    struct stat st {};
    const int error = ::fstat(fd, &st) != 0 ? errno : 0;
    if (error != 0 || !S_ISREG(st.st_mode)) {
      failure = {error, false};
      ::close(fd);
      return -1;
    }
    return fd;
  }
  failure = {EEXIST, true};
  return -1;
}

// Whether flock's error means that the file system has no flock to give.
bool NoFlock(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

volatile sig_atomic_t alarm_rang = 0;
extern "C" void OnAlarm(int) { alarm_rang = 1; }

// Waits for an exclusive flock on `fd`, saying so once when the wait has
// lasted about a second. A timer that rings every second until then cuts
// the blocking flock short (its handler is installed without SA_RESTART);
// it rings again should it have rung before the call began. Returns 0 or
// flock's errno.
int WaitForLock(int fd, const Directory& dir) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK) return errno;

  struct sigaction ring {
  }, previous_action{};
  ring.sa_handler = OnAlarm;
  ::sigemptyset(&ring.sa_mask);
  ::sigaction(SIGALRM, &ring, &previous_action);
  sigset_t alarm_only, previous_mask;
  ::sigemptyset(&alarm_only);
  ::sigaddset(&alarm_only, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarm_only, &previous_mask);
  alarm_rang = 0;
  const itimerval every_second{{1, 0}, {1, 0}}, off{};
  ::setitimer(ITIMER_REAL, &every_second, nullptr);

  int error = 0;
  bool said = false;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
    if (alarm_rang && !said) {
      said = true;
      ::setitimer(ITIMER_REAL, &off, nullptr);
      base::Log("waiting for another process to release the lock on " + dir.text() + " (" +
                dir.PathOf(kLockFileName) + ")");
    }
  }
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGALRM, &previous_action, nullptr);
  return error;
}

}  // namespace

base::Status DirectoryLock::Check(const Directory& dir) {
  OpenFailure failure{};
  const int fd = OpenLockFile(dir, failure);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // A directory that takes no new names from the caller takes no output
  // files either; the error is the one that making them gives.
  if (failure.creating && (failure.error == EACCES || failure.error == EPERM || failure.error == EROFS)) {
    return {};
  }
  return LockError(dir, failure);
}

base::Result<DirectoryLock> DirectoryLock::Take(const Directory& dir) {
  OpenFailure failure{};
  const int fd = OpenLockFile(dir, failure);
  if (fd < 0) return LockError(dir, failure);
  if (const int error = WaitForLock(fd, dir)) {
    ::close(fd);
    if (NoFlock(error)) return DirectoryLock(-1);
    return LockError(dir, {error, false});
  }
  return DirectoryLock(fd);
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closing the lock file releases its lock.
DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pki::files
