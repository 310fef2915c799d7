// Temporary files that must not outlive the process: removed when it is
// ended by SIGINT, SIGTERM or SIGHUP, or exits while they still exist.
#ifndef PEMWRIGHT_BASE_TEMPORARIES_H_
#define PEMWRIGHT_BASE_TEMPORARIES_H_

#include <signal.h>

namespace base {

// Holds back SIGINT, SIGTERM and SIGHUP for its lifetime. A signal that
// arrives meanwhile is delivered when the object goes away, so a sequence of
// steps done under it (creating a file and remembering it, or the renames of
// a pair of files) is never cut in the middle by one of them.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked();
  ~TerminationSignalsBlocked();
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Remembers the file `name` in the directory open as `dir_fd` for removal
// by the signal handler and the exit hook, which the first call installs
// (a signal that the process was started with ignored stays ignored). The
// name is copied; `dir_fd` must stay open until ForgetTemporary. Returns the
// slot to forget, or -1 when every slot is taken or the name is too long, in
// which case the file is only removed by its owner. Call with termination
// signals blocked, right after creating the file.
int RememberTemporary(int dir_fd, const char* name);

// Forgets the file of `slot` (-1 is ignored): it was renamed or is about to
// be removed by its owner.
void ForgetTemporary(int slot);

}  // namespace base

#endif  // PEMWRIGHT_BASE_TEMPORARIES_H_
