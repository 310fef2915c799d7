#include "base/temporaries.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace base {
namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A run holds two temporaries at a time; the rest is headroom. The table is
// plain static storage so that the signal handler reads it without taking a
// lock or touching the heap.
constexpr int kSlots = 8;
struct Slot {
  volatile sig_atomic_t armed;
  int dir_fd;
  char name[NAME_MAX + 1];
};
Slot slots[kSlots];

// Removes every remembered file. Only unlinkat, which is async-signal-safe.
void RemoveRemembered() {
  for (Slot& slot : slots) {
    if (!slot.armed) continue;
    slot.armed = 0;
    ::unlinkat(slot.dir_fd, slot.name, 0);
  }
}

extern "C" void RemoveAtExit() { RemoveRemembered(); }

// Removes the temporaries, then ends the process by the same signal with its
// default action, so the parent sees how it ended.
extern "C" void OnTerminationSignal(int signal_number) {
  RemoveRemembered();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  // The signal is blocked while its handler runs; it is delivered, with its
  // default action, as soon as the handler returns.
  ::raise(signal_number);
}

void InstallOnce() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(RemoveAtExit);
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  ::sigemptyset(&action.sa_mask);
  for (int signal_number : kTerminationSignals) ::sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : kTerminationSignals) {
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) != 0) continue;
    if (previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

TerminationSignalsBlocked::TerminationSignalsBlocked() {
  sigset_t blocked;
  ::sigemptyset(&blocked);
  for (int signal_number : kTerminationSignals) ::sigaddset(&blocked, signal_number);
  ::sigprocmask(SIG_BLOCK, &blocked, &previous_);
}

TerminationSignalsBlocked::~TerminationSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

int RememberTemporary(int dir_fd, const char* name) {
  InstallOnce();
  const size_t length = std::strlen(name);
  if (length > NAME_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = slots[i];
    if (slot.armed) continue;
    slot.dir_fd = dir_fd;
    std::memcpy(slot.name, name, length + 1);
    // The handler must never see an armed slot with a half-copied name.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.armed = 1;
    return i;
  }
  return -1;
}

void ForgetTemporary(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  slots[slot].armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace base
