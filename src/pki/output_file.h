// Replacing an output file without ever leaving it half-written: the new
// contents go into a temporary beside it, which is synced and then renamed
// over the final path.
#ifndef PEMWRIGHT_PKI_OUTPUT_FILE_H_
#define PEMWRIGHT_PKI_OUTPUT_FILE_H_

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace pki {

// One output file being written. It owns one temporary file, created next to
// the file that the final path names once symbolic links are followed; while
// the object lives uncommitted, the final path is untouched, and when it goes
// away uncommitted the temporary is removed. A signal that ends the process
// removes it too.
class OutputFile {
 public:
  // Looks at what stands at `path` and creates the temporary (mode 0600 while
  // it is written). Nothing there: the new file will get `new_mode` less the
  // umask. A regular file: the caller must be allowed to write it, and the
  // new file keeps its permission bits and, where the process may set them,
  // its owner and group. Fails with "open PATH: REASON", where REASON is "not
  // a regular file" for a FIFO, socket or device and "is a directory" for a
  // directory.
  [[nodiscard]] static base::Result<OutputFile> Create(const std::string& path, mode_t new_mode);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  // The temporary's descriptor, open for writing.
  int fd() const { return fd_; }
  // The final path, as given to Create.
  const std::string& path() const { return path_; }

  // Gives the temporary its final permission bits and owner, then flushes it
  // to the disk. Fails with "write PATH: REASON".
  [[nodiscard]] base::Status Finish();

  // Hands the descriptor to the caller, who closes it; the object keeps
  // owning the temporary's name.
  int ReleaseFd();

  // Renames the finished `first` and then `second` over their final paths.
  // The directories that receive them are locked exclusively (flock) around
  // the two renames, so runs that replace the same pair one after the other
  // never interleave, and termination signals are held back between them.
  // Then the directories are synced. A failed rename or directory sync gives
  // "write PATH: REASON" for the file concerned.
  [[nodiscard]] static base::Status CommitPair(OutputFile& first, OutputFile& second);

 private:
  OutputFile() = default;
  // Records that the temporary now stands at the final path: it is no
  // longer removed, by the destructor or by a signal.
  void MarkCommitted();

  std::string path_;        // the final path, for messages
  std::string name_;        // the final file's name in its directory
  std::string temp_name_;   // the temporary's name in the same directory
  int dir_fd_ = -1;         // the directory of both
  int fd_ = -1;             // the temporary, open for writing
  int slot_ = -1;           // its entry in the table of temporaries
  bool committed_ = false;  // renamed over the final path
  mode_t mode_ = 0;         // final permission bits
  bool keep_owner_ = false;
  uid_t owner_ = 0;
  gid_t group_ = 0;
};

}  // namespace pki

#endif  // PEMWRIGHT_PKI_OUTPUT_FILE_H_
