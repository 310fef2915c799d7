// What an output path leads to once the links at its last element are
// followed: a name in a directory held open.
#ifndef PEMWRIGHT_PKI_FILES_TARGET_H_
#define PEMWRIGHT_PKI_FILES_TARGET_H_

#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "pki/files/directory.h"

namespace pki::files {

struct Target {
  std::shared_ptr<const Directory> dir;  // holds the file
  std::string name;                      // the file's name in `dir`
  bool exists = false;
  struct stat status {};  // the file's, when it exists
};

// Looks up `name` in `dir` and follows the links found there, as open(2)
// would with the kernel's protected_symlinks setting on, but through held
// directories: the directory of each link's target is opened once
// (Directory::Open), relative to the directory that holds the link. A
// dangling link names the file to create. `path` is the output path for
// messages. Fails with "open PATH: REASON", where REASON is kForeignLink for
// a link that RefusedLink refuses, here or on the way to a link's target.
base::Result<Target> Resolve(std::shared_ptr<const Directory> dir, const std::string& name,
                             const std::string& path);

// True when the two targets are one file: the same name in the same
// directory, existing or not, or the same existing file by two names.
bool SameFile(const Target& a, const Target& b);

}  // namespace pki::files

#endif  // PEMWRIGHT_PKI_FILES_TARGET_H_
