#include "pki/files/output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/io.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/system_error.h"
#include "base/temporaries.h"
#include "pki/files/directory_lock.h"
#include "pki/files/file_error.h"
#include "pki/files/path.h"

namespace pki::files {
namespace {

constexpr char kNotRegular[] = "not a regular file";

// A temporary is named "." + the final name (cut to this length) + "." +
// a random part + ".tmp". Ending in ".tmp", it can never be taken for an
// output file, whose names end in ".pem"; and it stays within NAME_MAX.
constexpr size_t kMaxNameInTemp = 200;
constexpr size_t kRandomChars = 10;
constexpr int kCreateAttempts = 100;

// Random letters and digits for a temporary's name. A collision is not a
// fault (the name is created exclusively and another is drawn), so a weak
// fallback is enough when the kernel's source fails.
std::string RandomChars() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static uint64_t fallback = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u;
  uint8_t bytes[kRandomChars];
  if (!base::RandomBytes(bytes, sizeof bytes)) {
    for (uint8_t& byte : bytes) {
      fallback = fallback * 6364136223846793005u + 1442695040888963407u;
      byte = static_cast<uint8_t>(fallback >> 56);
    }
  }
  std::string chars;
  for (uint8_t byte : bytes) chars += kAlphabet[byte % (sizeof kAlphabet - 1)];
  return chars;
}

// A fresh temporary name for the file `name`.
std::string TempName(const std::string& name) {
  // Appended piece by piece: g++ 12 warns falsely about overlap in
  // "literal" + std::string chains.
  std::string temp(".");
  temp.append(name, 0, kMaxNameInTemp).push_back('.');
  temp += RandomChars();
  temp += ".tmp";
  return temp;
}

mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Renames `from` to `to` in the directory `dir_fd`; `flags` as
// base::RenameAt takes them. Returns 0 or the errno.
int Rename(int dir_fd, const std::string& from, const std::string& to, unsigned flags) {
  return base::RenameAt(dir_fd, from.c_str(), to.c_str(), flags);
}

// Flushes the directory's entries (the renames) to the disk. File systems
// that cannot sync a directory say EINVAL; there is nothing more to do then.
// A directory opened as a location only cannot be synced either: its
// renames reach the disk when the file system writes them back.
int SyncDirectory(const Directory& dir) {
  if (!dir.readable()) return 0;
  while (::fsync(dir.fd()) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL) return 0;
    return errno;
  }
  return 0;
}

// Orders two directories by device and inode.
bool Before(const Directory& a, const Directory& b) {
  const struct stat& x = a.status();
  const struct stat& y = b.status();
  return x.st_dev != y.st_dev ? x.st_dev < y.st_dev : x.st_ino < y.st_ino;
}

}  // namespace

base::Result<OutputFile> OutputFile::Create(const std::shared_ptr<const Directory>& dir,
                                            const std::string& path, mode_t new_mode, Contents contents) {
  OutputFile file;
  file.path_ = path;
  file.secret_ = contents == Contents::kSecret;
  base::Result<Target> target = Resolve(dir, SplitPath(path).second, path);
  if (!target) return std::move(target).error();
  file.target_ = std::move(*target);
  const Target& t = file.target_;

  file.mode_ = new_mode & ~CurrentUmask();
  if (t.exists) {
    if (S_ISDIR(t.status.st_mode)) return FileError("open", path, EISDIR);
    // A FIFO would block or hand the contents to whoever reads it, a device
    // would take them somewhere else; neither is a file to replace.
    if (!S_ISREG(t.status.st_mode)) return base::MakeError("open " + path + ": " + kNotRegular);
    // The same refusal that opening the file for writing would give.
    if (::faccessat(t.dir->fd(), t.name.c_str(), W_OK, AT_EACCESS) != 0) {
      return FileError("open", path, errno);
    }
    const bool callers = t.status.st_uid == ::geteuid();
    if (contents == Contents::kPublic && (callers || !SharedFolder(t.dir->status()))) {
      file.mode_ = t.status.st_mode & 07777;
      file.keep_owner_ = true;
      file.owner_ = t.status.st_uid;
      file.group_ = t.status.st_gid;
    } else if (contents == Contents::kSecret && callers && t.status.st_nlink == 1) {
      // The caller's own secret keeps what its owner chose for owner and
      // group (0640 with a service's group, say), never more.
      file.mode_ = t.status.st_mode & 0770;
      file.keep_group_ = true;
      file.group_ = t.status.st_gid;
    }
    // Otherwise the file lends the new one nothing, and it is made as if
    // nothing were there: a secret whose file is another user's (planted
    // in a shared folder, perhaps) or has a second name (a hard link that
    // someone made to a file of the caller's, to keep its group and bits);
    // and a certificate of another user in a shared folder, who could swap
    // it later were it left theirs.
  }

  const int dir_fd = t.dir->fd();
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string temp_name = TempName(t.name);
    // Created and remembered with no signal in between, so an interrupted
    // run leaves no temporary behind.
    base::TerminationSignalsBlocked blocked;
    const int fd = base::OpenRetrying(dir_fd, temp_name.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return FileError("open", path, errno);
    }
    file.fd_ = fd;
    file.temp_slot_ = base::RememberTemporary(dir_fd, temp_name.c_str());
    file.temp_name_ = std::move(temp_name);
    file.temp_held_ = Held::kNew;
    return file;
  }
  return FileError("open", path, EEXIST);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temp_name_(std::move(other.temp_name_)),
      temp_held_(std::exchange(other.temp_held_, Held::kNothing)),
      backup_name_(std::exchange(other.backup_name_, {})),
      fd_(std::exchange(other.fd_, -1)),
      temp_slot_(std::exchange(other.temp_slot_, -1)),
      backup_slot_(std::exchange(other.backup_slot_, -1)),
      replaced_nothing_(other.replaced_nothing_),
      keep_old_(other.keep_old_),
      link_error_(other.link_error_),
      secret_(other.secret_),
      mode_(other.mode_),
      keep_owner_(other.keep_owner_),
      keep_group_(other.keep_group_),
      owner_(other.owner_),
      group_(other.group_) {}

OutputFile::~OutputFile() {
  // Before closing: a temporary that cannot be removed is emptied through
  // its descriptor.
  RemoveTemporaries();
  if (fd_ >= 0) ::close(fd_);
}

base::Status OutputFile::Finish() {
  if (keep_owner_ || keep_group_) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return FileError("write", path_, errno);
    // Only a privileged process may give a file away; an owner of the file
    // who is in its group may still set the group. Keeping either is best
    // effort: a failure leaves the caller's, as on any file the caller
    // creates.
    if (keep_owner_ && st.st_uid != owner_ && ::fchown(fd_, owner_, group_) == 0) {
      st.st_gid = group_;
    }
    if (st.st_gid != group_ && ::fchown(fd_, static_cast<uid_t>(-1), group_) != 0 && keep_group_) {
      // A secret shares nothing with a group that nobody chose for it.
      mode_ &= 0700;
    }
  }
  // After fchown, which may clear set-user-ID and set-group-ID bits.
  if (::fchmod(fd_, mode_) != 0) return FileError("write", path_, errno);
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return FileError("write", path_, errno);
  }
  return {};
}

int OutputFile::ReleaseFd() { return std::exchange(fd_, -1); }

base::Status OutputFile::Replace() {
  if (int error = Rename(target_.dir->fd(), temp_name_, target_.name, 0)) {
    return FileError("write", path_, error);
  }
  temp_held_ = Held::kNothing;
  base::ForgetTemporary(std::exchange(temp_slot_, -1));
  return {};
}

void OutputFile::LinkOld() {
  const int dir_fd = target_.dir->fd();
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string name = TempName(target_.name);
    if (::linkat(dir_fd, target_.name.c_str(), dir_fd, name.c_str(), 0) == 0) {
      backup_slot_ = base::RememberTemporary(dir_fd, name.c_str());
      backup_name_ = std::move(name);
      return;
    }
    if (errno == EEXIST || errno == EINTR) continue;
    if (errno == ENOENT) {
      replaced_nothing_ = true;
    } else {
      link_error_ = errno;
    }
    return;
  }
  link_error_ = EEXIST;
}

base::Status OutputFile::ReplaceKeepingOld() {
  const int error = Rename(target_.dir->fd(), temp_name_, target_.name, base::kRenameExchange);
  if (error == 0) {
    // The temporary's name now holds the old file.
    temp_held_ = Held::kOld;
    return {};
  }
  if (error == ENOENT) {
    // Nothing to keep: the final name is new (or the temporary is gone,
    // which the rename reports).
    replaced_nothing_ = true;
    return Replace();
  }
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
    return FileError("write", path_, error);
  }
  // This file system cannot exchange two names: a hard link keeps the old
  // file, where it can be made. Without one, the old file goes with the
  // rename.
  LinkOld();
  return Replace();
}

void OutputFile::PutOldBack() {
  const Directory& dir = *target_.dir;
  const auto report = [&](const char* operation, const std::string& kept_in, int error) {
    const std::string what = kept_in.empty() ? path_ : path_ + " from " + dir.PathOf(kept_in);
    base::Log(FileError(operation, what, error).message);
  };
  if (temp_held_ == Held::kOld) {
    if (int error = Rename(dir.fd(), temp_name_, target_.name, base::kRenameExchange)) {
      keep_old_ = true;
      report("restore", temp_name_, error);
    } else {
      temp_held_ = Held::kNew;
    }
  } else if (!backup_name_.empty()) {
    if (int error = Rename(dir.fd(), backup_name_, target_.name, 0)) {
      keep_old_ = true;
      report("restore", backup_name_, error);
    } else {
      backup_name_.clear();
      base::ForgetTemporary(std::exchange(backup_slot_, -1));
    }
  } else if (replaced_nothing_) {
    if (::unlinkat(dir.fd(), target_.name.c_str(), 0) != 0) report("remove", "", errno);
  } else if (link_error_ != 0) {
    // Neither an exchange nor a hard link could keep the old file, and the
    // rename took it away.
    base::Log("restore " + path_ + ": the old file could not be kept: " + base::ErrnoText(link_error_));
  }
}

void OutputFile::RemoveTemporaries() {
  const auto remove = [&](const std::string& name, int& slot, bool written_here) {
    base::ForgetTemporary(std::exchange(slot, -1));
    const int dir_fd = target_.dir->fd();
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return;
    const int error = errno;
    // Emptied where its name stays: what this run wrote and never
    // committed, so no copy of a new key outlives the run; and the old
    // contents of a secret, so no old key lingers under a name nobody
    // looks at. An old file that has another name too is left whole: that
    // name still holds it.
    if (written_here && fd_ >= 0) {
      if (::ftruncate(fd_, 0) != 0) errno = 0;
    } else if (!written_here && secret_) {
      const int old =
          base::OpenRetrying(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat st {};
      if (old >= 0 && ::fstat(old, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
          ::ftruncate(old, 0) != 0) {
        errno = 0;
      }
      if (old >= 0) ::close(old);
    }
    base::Log(FileError("remove", target_.dir->PathOf(name), error).message);
  };
  // An old file that could not be put back stays where it is, as the log
  // entry of the failed restore says.
  if (temp_held_ == Held::kNew || (temp_held_ == Held::kOld && !keep_old_)) {
    remove(temp_name_, temp_slot_, temp_held_ == Held::kNew);
  }
  if (!backup_name_.empty() && !keep_old_) remove(backup_name_, backup_slot_, false);
  if (keep_old_) {
    base::ForgetTemporary(std::exchange(temp_slot_, -1));
    base::ForgetTemporary(std::exchange(backup_slot_, -1));
  }
  temp_held_ = Held::kNothing;
  backup_name_.clear();
}

base::Status OutputFile::CommitPair(OutputFile& first, OutputFile& second) {
  const Directory& first_dir = *first.target_.dir;
  const Directory& second_dir = *second.target_.dir;
  const bool one_dir = first_dir.SameAs(second_dir);

  // Each directory is locked once (two open descriptions of one directory
  // would lock each other out), and two directories in the order of device
  // and inode, so that two runs whose links cross between them cannot wait
  // for each other.
  const Directory* to_lock[2] = {&first_dir, one_dir ? nullptr : &second_dir};
  if (!one_dir && Before(second_dir, first_dir)) std::swap(to_lock[0], to_lock[1]);

  // The wait for a lock stays open to termination signals: a run stopped
  // there leaves the old pair, and the signal handler removes the
  // temporaries.
  std::optional<DirectoryLock> locks[2];
  for (int i = 0; i < 2; ++i) {
    if (to_lock[i] == nullptr) continue;
    base::Result<DirectoryLock> lock = DirectoryLock::Take(*to_lock[i]);
    if (!lock) return std::move(lock).error();
    locks[i].emplace(std::move(*lock));
  }

  base::Status status;
  {
    // From the first rename to the end of the clean-up no signal cuts in:
    // the pair is replaced whole or put back, and the old file's temporary
    // name is taken away only once nothing needs it.
    base::TerminationSignalsBlocked blocked;
    // On the way to success no system call runs between the two renames:
    // what keeps the old first file is done by or before its rename, and
    // the clean-up comes after the second.
    status = first.ReplaceKeepingOld();
    if (status.ok()) {
      status = second.Replace();
      if (!status.ok()) first.PutOldBack();
    }
    first.RemoveTemporaries();
    second.RemoveTemporaries();
  }
  if (!status.ok()) return status;

  // Both new files are in place by now; what fails is the folder's sync.
  if (int error = SyncDirectory(first_dir)) return FileError("sync", first_dir.text(), error);
  if (!one_dir) {
    if (int error = SyncDirectory(second_dir)) return FileError("sync", second_dir.text(), error);
  }
  return {};
}

}  // namespace pki::files
