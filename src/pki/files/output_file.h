// Replacing an output file without ever leaving it half-written: the new
// contents go into a temporary beside it, which is synced and then renamed
// over the final path.
#ifndef PEMWRIGHT_PKI_FILES_OUTPUT_FILE_H_
#define PEMWRIGHT_PKI_FILES_OUTPUT_FILE_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "pki/files/directory.h"
#include "pki/files/target.h"

namespace pki::files {

// Who may see what the file holds.
enum class Contents {
  kPublic,
  // A private key: it never keeps permission bits for others, nor an owner
  // or group that the caller did not choose.
  kSecret,
};

// One output file being written. It owns one temporary file, created next to
// the file that the final path leads to once the links at its last element
// are followed; while the object lives uncommitted, the final path is
// untouched, and when it goes away uncommitted the temporary is removed. A
// signal that ends the process removes it too. A temporary that cannot be
// removed (a directory that only takes new names, say) is emptied, be it the
// new contents or a secret's old ones, and named in a log entry: "remove
// PATH: REASON".
class OutputFile {
 public:
  // Looks at what `path`, whose directory is `dir`, leads to (Resolve, which
  // refuses another user's link in a shared folder) and creates the temporary in that file's directory (mode
  // 0600 while it is written). Fails with "open PATH: REASON", where REASON is "not a regular file" for a
  // FIFO, socket or device and "is a directory" for a directory.
  //
  // The new file's permission bits and owner:
  // - nothing there: `new_mode` less the umask, owned by the caller;
  // - kPublic over a regular file that the caller may write: its permission
  //   bits, and its owner and group where the process may set them; but
  //   another user's file in a shared folder (SharedFolder): as if nothing
  //   were there;
  // - kSecret over a regular file that the caller may write and owns, and
  //   that has no other name: its group where the process may set it, and
  //   its permission bits for owner and group (mode & 0770; only the
  //   owner's if the group could not be kept);
  // - kSecret over one that another user owns or that has more than one
  //   link: as if nothing were there.
  static base::Result<OutputFile> Create(const std::shared_ptr<const Directory>& dir, const std::string& path,
                                         mode_t new_mode, Contents contents);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  // The temporary's descriptor, open for writing.
  int fd() const { return fd_; }
  // The final path, as given to Create.
  const std::string& path() const { return path_; }
  // The file that the final path leads to.
  const Target& target() const { return target_; }

  // Gives the temporary its final permission bits and owner, then flushes it
  // to the disk. Fails with "write PATH: REASON".
  base::Status Finish();

  // Hands the descriptor to the caller, who closes it; the object keeps
  // owning the temporary's name.
  int ReleaseFd();

  // Renames the finished `first` and then `second` over their final paths.
  // The directories that receive them are locked first (DirectoryLock::Take,
  // a wait that termination signals may end), so runs that replace the
  // same pair one after the other never interleave; termination signals are
  // held back from the first rename to the end of the clean-up.
  //
  // What `first` replaces is kept until `second` is in place: exchanged into
  // the temporary's name by the rename itself, or, on file systems that
  // cannot exchange two names, hard-linked to a second temporary name before
  // it. When `second` cannot be renamed, that file is put back (or the new
  // one removed, where there was none), so a failed commit leaves both
  // final paths as they were; then both temporaries are removed. Where the
  // old file could not be kept at all (a file system with neither exchange
  // nor hard links), the new `first` stays beside the old `second`, and a
  // log entry says so: "restore PATH: the old file could not be kept:
  // REASON". Should
  // putting it back fail, the old file stays under its temporary name, which
  // a log entry gives: "restore PATH from TEMPORARY: REASON" (or "remove
  // PATH: REASON" for a new file that could not be taken away again).
  //
  // The directories are synced last. A failed rename gives "write PATH:
  // REASON" for the file concerned; a failed sync, after both renames,
  // "sync DIRECTORY: REASON"; a lock that cannot be had, "lock PATH:
  // REASON".
  static base::Status CommitPair(OutputFile& first, OutputFile& second);

 private:
  // What a temporary name of this file holds.
  enum class Held { kNothing, kNew, kOld };

  OutputFile() = default;
  // Renames the temporary over the final name, keeping what was there.
  base::Status ReplaceKeepingOld();
  // Renames the temporary over the final name.
  base::Status Replace();
  // Makes a second temporary name for the file at the final name.
  void LinkOld();
  // Undoes ReplaceKeepingOld.
  void PutOldBack();
  // Removes what the temporary names still hold, or says which stay.
  void RemoveTemporaries();

  std::string path_;       // the final path, for messages
  Target target_;          // the final file's directory and name
  std::string temp_name_;  // the temporary's name in the same directory
  Held temp_held_ = Held::kNothing;
  std::string backup_name_;  // a second name for the replaced file, if any
  int fd_ = -1;              // the temporary, open for writing
  int temp_slot_ = -1;       // entries in the table of temporaries
  int backup_slot_ = -1;
  bool replaced_nothing_ = false;  // renamed where no file was
  bool keep_old_ = false;          // the old file could not be put back: leave it
  int link_error_ = 0;             // why no hard link could keep the old file
  bool secret_ = false;            // Contents::kSecret
  mode_t mode_ = 0;                // final permission bits
  bool keep_owner_ = false;        // a public file's owner and group
  bool keep_group_ = false;        // a secret's group (its owner is the caller)
  uid_t owner_ = 0;
  gid_t group_ = 0;
};

}  // namespace pki::files

#endif  // PEMWRIGHT_PKI_FILES_OUTPUT_FILE_H_
