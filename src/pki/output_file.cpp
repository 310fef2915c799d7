#include "pki/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/temporaries.h"
#include "pki/file_error.h"

namespace pki {
namespace {

constexpr char kNotRegular[] = "not a regular file";

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// A temporary is named "." + the final name (cut to this length) + "." +
// a random part + ".tmp". Ending in ".tmp", it can never be taken for an
// output file, whose names end in ".pem"; and it stays within NAME_MAX.
constexpr size_t kMaxNameInTemp = 200;
constexpr size_t kRandomChars = 10;
constexpr int kCreateAttempts = 100;

// Splits `path` into its directory ("." when it has none) and last element.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Follows symbolic links at the last element of `path`, as open(2) does.
// Sets `target` to the path of the file they lead to and `st` to its status,
// or `exists` to false when nothing is there (a dangling link names the file
// to create). Returns 0 or the errno of the failed lookup.
int FollowLinks(const std::string& path, std::string& target, struct stat& st, bool& exists) {
  target = path;
  for (int links = 0;; ++links) {
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      exists = false;
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      return 0;
    }
    if (links == kMaxLinks) return ELOOP;
    std::string link(PATH_MAX, '\0');
    const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
    if (length < 0) return errno;
    link.resize(static_cast<size_t>(length));
    target = link.starts_with('/') ? link : SplitPath(target).first + "/" + link;
  }
}

// Random letters and digits for a temporary's name. A collision is not a
// fault (the name is created exclusively and another is drawn), so a weak
// fallback is enough when the kernel's source fails.
std::string RandomChars() {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static uint64_t fallback = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u;
  uint8_t bytes[kRandomChars];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    for (uint8_t& byte : bytes) {
      fallback = fallback * 6364136223846793005u + 1442695040888963407u;
      byte = static_cast<uint8_t>(fallback >> 56);
    }
  }
  std::string chars;
  for (uint8_t byte : bytes) chars += kAlphabet[byte % (sizeof kAlphabet - 1)];
  return chars;
}

mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Flushes the directory's entries (the renames) to the disk. File systems
// that cannot sync a directory say EINVAL; there is nothing more to do then.
int SyncDirectory(int dir_fd) {
  while (::fsync(dir_fd) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == EBADF) return 0;
    return errno;
  }
  return 0;
}

void Lock(int dir_fd, int operation) {
  // Locking is a safeguard against a concurrent run; a file system without
  // flock still gets the renames.
  while (::flock(dir_fd, operation) != 0 && errno == EINTR) {
  }
}

}  // namespace

base::Result<OutputFile> OutputFile::Create(const std::string& path, mode_t new_mode) {
  OutputFile file;
  file.path_ = path;

  std::string target;
  struct stat st {};
  bool exists = false;
  if (int error = FollowLinks(path, target, st, exists)) return FileError("open", path, error);
  if (exists) {
    if (S_ISDIR(st.st_mode)) return FileError("open", path, EISDIR);
    // A FIFO would block or hand the contents to whoever reads it, a device
    // would take them somewhere else; neither is a file to replace.
    if (!S_ISREG(st.st_mode)) return base::MakeError("open " + path + ": " + kNotRegular);
    // The same refusal that opening the file for writing would give.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      return FileError("open", path, errno);
    }
    file.mode_ = st.st_mode & 07777;
    file.keep_owner_ = true;
    file.owner_ = st.st_uid;
    file.group_ = st.st_gid;
  } else {
    file.mode_ = new_mode & ~CurrentUmask();
  }

  auto [dir, name] = SplitPath(target);
  file.name_ = std::move(name);
  do {
    file.dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (file.dir_fd_ < 0 && errno == EINTR);
  if (file.dir_fd_ < 0 && errno == EACCES) {
    // A directory that may be written and searched but not listed: enough to
    // create and rename, though not to lock or sync.
    file.dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (file.dir_fd_ < 0) return FileError("open", path, errno);

  // Appended piece by piece: g++ 12 warns falsely about overlap in
  // "literal" + std::string chains.
  std::string stem(".");
  stem.append(file.name_, 0, kMaxNameInTemp).push_back('.');
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string temp_name = stem + RandomChars() + ".tmp";
    // Created and remembered with no signal in between, so an interrupted
    // run leaves no temporary behind.
    base::TerminationSignalsBlocked blocked;
    const int fd = ::openat(file.dir_fd_, temp_name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return FileError("open", path, errno);
    }
    file.fd_ = fd;
    file.temp_name_ = temp_name;
    file.slot_ = base::RememberTemporary(file.dir_fd_, temp_name.c_str());
    return file;
  }
  return FileError("open", path, EEXIST);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)),
      committed_(other.committed_),
      mode_(other.mode_),
      keep_owner_(other.keep_owner_),
      owner_(other.owner_),
      group_(other.group_) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_name_.empty()) {
    base::TerminationSignalsBlocked blocked;
    base::ForgetTemporary(slot_);
    ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

base::Status OutputFile::Finish() {
  if (keep_owner_) {
    // Only a privileged process may give a file away; an owner of the file
    // who is in its group may still set the group. Otherwise the new file
    // is the caller's, as any file the caller creates.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && (st.st_uid != owner_ || st.st_gid != group_)) {
      if (::fchown(fd_, owner_, group_) != 0) {
        // Keeping the group alone is best effort too: a failure leaves the
        // caller's group, as on any file the caller creates.
        if (::fchown(fd_, static_cast<uid_t>(-1), group_) != 0) errno = 0;
      }
    }
  }
  // After fchown, which may clear set-user-ID and set-group-ID bits.
  if (::fchmod(fd_, mode_) != 0) return FileError("write", path_, errno);
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return FileError("write", path_, errno);
  }
  return std::nullopt;
}

int OutputFile::ReleaseFd() { return std::exchange(fd_, -1); }

void OutputFile::MarkCommitted() {
  base::ForgetTemporary(std::exchange(slot_, -1));
  committed_ = true;
}

base::Status OutputFile::CommitPair(OutputFile& first, OutputFile& second) {
  struct stat first_dir {}, second_dir {};
  const bool known = ::fstat(first.dir_fd_, &first_dir) == 0 && ::fstat(second.dir_fd_, &second_dir) == 0;
  const bool one_dir = !known || SameFile(first_dir, second_dir);

  // Each directory is locked through one descriptor only (two open
  // descriptions of one directory would lock each other out), and two
  // directories in the order of their inode, so that two runs whose links
  // cross between them cannot wait for each other.
  int locks[2] = {first.dir_fd_, -1};
  if (!one_dir) {
    const bool swap = first_dir.st_dev > second_dir.st_dev ||
                      (first_dir.st_dev == second_dir.st_dev && first_dir.st_ino > second_dir.st_ino);
    locks[0] = swap ? second.dir_fd_ : first.dir_fd_;
    locks[1] = swap ? first.dir_fd_ : second.dir_fd_;
  }
  {
    base::TerminationSignalsBlocked blocked;
    for (int fd : locks) {
      if (fd >= 0) Lock(fd, LOCK_EX);
    }
    // The arguments of both renames are ready before the first, and the
    // bookkeeping waits until after the second: between the two there is
    // no system call, only the test of the first one's result. A SIGKILL or
    // power cut can leave the new first file beside the old second one only
    // within those few instructions.
    const int first_fd = first.dir_fd_, second_fd = second.dir_fd_;
    const char* const first_from = first.temp_name_.c_str();
    const char* const first_to = first.name_.c_str();
    const char* const second_from = second.temp_name_.c_str();
    const char* const second_to = second.name_.c_str();
    OutputFile* failed = nullptr;
    if (::renameat(first_fd, first_from, first_fd, first_to) != 0) {
      failed = &first;
    } else if (::renameat(second_fd, second_from, second_fd, second_to) != 0) {
      failed = &second;
    }
    const int error = failed != nullptr ? errno : 0;
    if (failed != &first) first.MarkCommitted();
    if (failed == nullptr) second.MarkCommitted();
    for (int fd : locks) {
      if (fd >= 0) Lock(fd, LOCK_UN);
    }
    if (failed != nullptr) return FileError("write", failed->path_, error);
  }

  if (int error = SyncDirectory(first.dir_fd_)) return FileError("write", first.path_, error);
  if (!one_dir) {
    if (int error = SyncDirectory(second.dir_fd_)) return FileError("write", second.path_, error);
  }
  return std::nullopt;
}

}  // namespace pki
