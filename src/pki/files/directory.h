// A directory held open, so that every step of a run reaches the same
// directory however its path changes meanwhile.
#ifndef PEMWRIGHT_PKI_FILES_DIRECTORY_H_
#define PEMWRIGHT_PKI_FILES_DIRECTORY_H_

#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace pki::files {

class Directory {
 public:
  // Opens the directory `path` names, relative to the directory open as `at`
  // (AT_FDCWD: the working directory); links in `path` are followed, this
  // once. `text` is the directory's path for messages. A directory that may
  // be searched but not read (mode 0733, say) is opened as a location only:
  // enough to look up, create, rename and remove names in it, not to lock or
  // sync it. Fails with "open MESSAGE_PATH: REASON".
  [[nodiscard]] static base::Result<std::shared_ptr<const Directory>> Open(
      int at, const std::string& path, std::string text, const std::string& message_path);

  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  int fd() const { return fd_; }
  // Opened for reading, so it can be locked and synced.
  bool readable() const { return readable_; }
  // The directory's path for messages.
  const std::string& text() const { return text_; }
  // Its status when it was opened: device, inode, owner and mode.
  const struct stat& status() const { return status_; }
  bool SameAs(const Directory& other) const;
  // The path of `name` in this directory, for messages.
  std::string PathOf(const std::string& name) const;

 private:
  Directory(int fd, bool readable, std::string text, const struct stat& status);

  int fd_;
  bool readable_;
  std::string text_;
  struct stat status_;
};

}  // namespace pki::files

#endif  // PEMWRIGHT_PKI_FILES_DIRECTORY_H_
