#include "pki/files/directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pki/files/file_error.h"
#include "pki/files/path.h"

namespace pki::files {
namespace {

int OpenRetrying(int at, const char* path, int flags) {
  int fd;
  do {
    fd = ::openat(at, path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

base::Result<std::shared_ptr<const Directory>> Directory::Open(int at, const std::string& path,
                                                               std::string text,
                                                               const std::string& message_path) {
  bool readable = true;
  int fd = OpenRetrying(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = OpenRetrying(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return FileError("open", message_path, errno);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return FileError("open", message_path, error);
  }
  return std::shared_ptr<const Directory>(new Directory(fd, readable, std::move(text), status));
}

Directory::Directory(int fd, bool readable, std::string text, const struct stat& status)
    : fd_(fd), readable_(readable), text_(std::move(text)), status_(status) {}

Directory::~Directory() { ::close(fd_); }

bool Directory::SameAs(const Directory& other) const {
  return status_.st_dev == other.status_.st_dev && status_.st_ino == other.status_.st_ino;
}

std::string Directory::PathOf(const std::string& name) const { return JoinPath(text_, name); }

}  // namespace pki::files
