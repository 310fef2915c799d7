#include "pki/files/directory.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>

#include "base/io.h"
#include "base/platform.h"
#include "pki/files/file_error.h"
#include "pki/files/path.h"

namespace pki::files {
namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(-1); }
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Appends the elements of `path` that name something ("" and "." do not)
// to the front of `elements`, in order.
void PushElements(std::string_view path, std::deque<std::string>& elements) {
  std::deque<std::string> mine;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view element = path.substr(at, end - at);
    if (!element.empty() && element != ".") mine.emplace_back(element);
    at = end + 1;
  }
  elements.insert(elements.begin(), mine.begin(), mine.end());
}

}  // namespace

bool SharedFolder(const struct stat& dir) {
  return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
}

bool RefusedLink(const struct stat& link, const struct stat& folder) {
  return SharedFolder(folder) && link.st_uid != ::geteuid() && link.st_uid != folder.st_uid;
}

base::Result<std::shared_ptr<const Directory>> Directory::Open(int at, const std::string& path,
                                                               std::string text,
                                                               const std::string& message_path) {
  // The path is walked one element at a time, each directory held open
  // as a location only (search permission is all a lookup needs), so that
  // every link on the way is looked at before it is followed.
  const auto fail = [&](int error) { return FileError("open", message_path, error); };
  const int kLocation = base::kOpenLocation | O_DIRECTORY | O_CLOEXEC;
  Fd current(base::OpenRetrying(path.starts_with('/') ? AT_FDCWD : at, path.starts_with('/') ? "/" : ".",
                                kLocation));
  if (current.get() < 0) return fail(errno);
  std::deque<std::string> elements;
  PushElements(path, elements);
  int links = 0;
  while (!elements.empty()) {
    const std::string element = std::move(elements.front());
    elements.pop_front();
    struct stat st {};
    if (element != ".." && ::fstatat(current.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(errno);
    }
    if (element != ".." && S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return fail(ELOOP);
      struct stat folder {};
      if (::fstat(current.get(), &folder) != 0) return fail(errno);
      if (RefusedLink(st, folder)) return base::MakeError("open " + message_path + ": " + kForeignLink);
      std::string link(PATH_MAX, '\0');
      const ssize_t length = ::readlinkat(current.get(), element.c_str(), link.data(), link.size());
      if (length < 0) return fail(errno);
      link.resize(static_cast<size_t>(length));
      if (link.starts_with('/')) {
        current.Reset(base::OpenRetrying(AT_FDCWD, "/", kLocation));
        if (current.get() < 0) return fail(errno);
      }
      PushElements(link, elements);
      continue;
    }
    if (element != ".." && !S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    // O_NOFOLLOW: a name turned into a link since it was looked at is not
    // followed unseen.
    const int next = base::OpenRetrying(current.get(), element.c_str(), kLocation | O_NOFOLLOW);
    if (next < 0) return fail(errno == ELOOP ? ENOTDIR : errno);
    current.Reset(next);
  }

  // Opened again for reading where the caller may read it, so that it can
  // be synced.
  bool readable = true;
  const int fd = base::OpenRetrying(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    current.Reset(fd);
  } else if (errno == EACCES) {
    readable = false;
  } else {
    return fail(errno);
  }
  struct stat status {};
  if (::fstat(current.get(), &status) != 0) return fail(errno);
  return std::shared_ptr<const Directory>(
      new Directory(current.Release(), readable, std::move(text), status));
}

Directory::Directory(int fd, bool readable, std::string text, const struct stat& status)
    : fd_(fd), readable_(readable), text_(std::move(text)), status_(status) {}

Directory::~Directory() { ::close(fd_); }

bool Directory::SameAs(const Directory& other) const {
  return status_.st_dev == other.status_.st_dev && status_.st_ino == other.status_.st_ino;
}

std::string Directory::PathOf(const std::string& name) const { return JoinPath(text_, name); }

}  // namespace pki::files
