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
  // (AT_FDCWD: the working directory). The path is walked one element at a
  // time and its links are followed, this once, as the kernel's
  // protected_symlinks setting would, whatever that setting is: a link in a
  // shared folder is followed only when RefusedLink allows it. `text` is
  // the directory's path for messages. A directory that may be searched but
  // not read (mode 0733, say) is opened as a location only: enough to look
  // up, create, rename and remove names in it, not to sync it. Fails with
  // "open MESSAGE_PATH: REASON", where REASON is kForeignLink for a link
  // that RefusedLink refuses.
  static base::Result<std::shared_ptr<const Directory>> Open(int at, const std::string& path,
                                                             std::string text,
                                                             const std::string& message_path);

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

// The reason given for a link that RefusedLink refuses.
inline constexpr char kForeignLink[] = "refusing to follow a link owned by another user in a shared folder";

// Whether a folder of status `dir` is shared with strangers: sticky, and
// writable by all (such as /tmp).
bool SharedFolder(const struct stat& dir);

// Whether a link of status `link` in the folder of status `folder` must not
// be followed: in a shared folder, a link is followed only when it belongs
// to the caller or to the folder's owner. Another user could have planted it
// to steer the caller's writes into a file of their choice.
bool RefusedLink(const struct stat& link, const struct stat& folder);

}  // namespace pki::files

#endif  // PEMWRIGHT_PKI_FILES_DIRECTORY_H_
