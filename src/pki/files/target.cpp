/*
 * Follows links one at a time: each turn of the loop looks at the current name without following
 * it, then either returns it or moves the target's directory and name on to where the link points.
 * SameFile compares two such results by the status that the last look left in them.
 */
#include "pki/files/target.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pki/files/file_error.h"
#include "pki/files/path.h"

namespace pki::files {
namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

}  // namespace

base::Result<Target> Resolve(std::shared_ptr<const Directory> dir, const std::string& name,
                             const std::string& path) {
  Target target{std::move(dir), name};
  for (int followed = 0;; ++followed) {
    struct stat st {};
    if (::fstatat(target.dir->fd(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return FileError("open", path, errno);
      target.exists = false;
      return target;
    }
    if (!S_ISLNK(st.st_mode)) {
      target.exists = true;
      target.status = st;
      return target;
    }
    // Reached with 40 links already followed, so a 41st, or a loop of links, ends in ELOOP.
    if (followed == kMaxLinks) return FileError("open", path, ELOOP);
    if (RefusedLink(st, target.dir->status())) {
      return base::MakeError("open " + path + ": " + kForeignLink);
    }

    std::string link(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(target.dir->fd(), target.name.c_str(), link.data(), link.size());
    if (length < 0) return FileError("open", path, errno);
    link.resize(static_cast<size_t>(length));
    if (link.find('/') == std::string::npos) {
      target.name = std::move(link);
      continue;
    }
    auto [link_dir, link_name] = SplitPath(link);
    // A link that ends in a directory ("x/", "x/.."): what open(2) refuses
    // to create or replace as a file.
    if (link_name.empty() || link_name == "." || link_name == "..") {
      return FileError("open", path, EISDIR);
    }
    // JoinPath cleans this text only; the opening gets link_dir as it stands, since "a/.." cleaned
    // by text may name another directory when "a" is a link.
    std::string text = link_dir.starts_with('/') ? link_dir : JoinPath(target.dir->text(), link_dir);
    base::Result<std::shared_ptr<const Directory>> next =
        Directory::Open(target.dir->fd(), link_dir, std::move(text), path);
    if (!next) return std::move(next).error();
    target.dir = std::move(*next);
    target.name = std::move(link_name);
  }
}

bool SameFile(const Target& a, const Target& b) {
  if (a.dir->SameAs(*b.dir) && a.name == b.name) return true;
  // A missing file's status stays zeroed, so without both checks of exists two missing files would
  // compare equal.
  return a.exists && b.exists && a.status.st_dev == b.status.st_dev && a.status.st_ino == b.status.st_ino;
}

}  // namespace pki::files
