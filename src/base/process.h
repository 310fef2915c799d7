// Start-up hygiene of the process, done before anything else runs.
#ifndef PEMWRIGHT_BASE_PROCESS_H_
#define PEMWRIGHT_BASE_PROCESS_H_

namespace base {

// Reopens each of the descriptors 0, 1 and 2 that the caller left closed on
// /dev/null, so that no file the program opens later becomes standard input,
// output or error; and ignores SIGXFSZ, so that a file-size limit makes a
// write fail with EFBIG instead of killing the process mid-file.
void PrepareProcess();

}  // namespace base

#endif  // PEMWRIGHT_BASE_PROCESS_H_
