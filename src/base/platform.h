// The program's only calls outside POSIX.1-2008: each function here uses the
// system's own call where the system has one (Linux, and where the BSDs and
// macOS share it) and a plain POSIX fallback elsewhere. A build with
// PEMWRIGHT_POSIX_FALLBACKS compiles the fallbacks alone, so that they are
// built and tested on Linux too. No other file names a Linux-only call,
// flag or path (tests/platform_names.py checks it).
#ifndef PEMWRIGHT_BASE_PLATFORM_H_
#define PEMWRIGHT_BASE_PLATFORM_H_

#include <cstddef>
#include <ctime>

namespace base {

// True in a build that uses the POSIX fallbacks alone.
#ifdef PEMWRIGHT_POSIX_FALLBACKS
inline constexpr bool kPosixFallbacks = true;
#else
inline constexpr bool kPosixFallbacks = false;
#endif

// Overwrites `size` bytes at `data` with zeros, in a way that the compiler
// may not drop even when the memory is freed right after.
void SecureZero(void* data, std::size_t size);

// Fills `size` bytes at `data` from the system's random source without
// waiting for it. Returns false, with the buffer's contents unspecified,
// when the source cannot give them now. For names, not for keys.
[[nodiscard]] bool RandomBytes(void* data, std::size_t size);

// The flag that, ORed into openat's flags, opens a directory as a location
// only: one that needs search permission and no read permission, whose
// descriptor serves the *at calls but cannot be read or synced. Where the
// system has no such open, it is O_RDONLY, and an unreadable directory
// cannot be opened at all.
extern const int kOpenLocation;

// The flag of RenameAt that swaps the two names instead of replacing `to`.
extern const unsigned kRenameExchange;

// Renames `from` to `to`, both in the directory `dir_fd`; `flags` is 0 or
// kRenameExchange. Returns 0 or the errno; ENOSYS or EINVAL where the
// system or the file system cannot exchange two names. Every rename goes
// through the same system call, flags or not, so that a trace of a run
// shows its renames as one sequence of one call.
[[nodiscard]] int RenameAt(int dir_fd, const char* from, const char* to, unsigned flags);

// Asks the system to map the pages of [data, data + size) for writing now,
// rather than one fault at a time. Best effort: nothing happens where the
// system has no such advice. Leaves errno as it was.
void PrefaultForWriting(void* data, std::size_t size);

// timegm: the instant that the fields of `fields`, read as UTC, name, with
// out-of-range fields carried over (29 February of a common year is
// 1 March). Normalises `fields` as timegm does.
std::time_t TimeGm(std::tm* fields);

// The UTC offset, in seconds, of the local time `local`, which localtime_r
// made from the instant `when`.
long UtcOffsetOf(const std::tm& local, std::time_t when);

// The POSIX fallbacks of the functions above that have one of their own,
// in every build, so that the tests can hold them against the system's
// calls where both exist.
namespace posix {
void SecureZero(void* data, std::size_t size);
[[nodiscard]] bool RandomBytes(void* data, std::size_t size);
std::time_t TimeGm(std::tm* fields);
long UtcOffsetOf(const std::tm& local, std::time_t when);
}  // namespace posix

}  // namespace base

#endif  // PEMWRIGHT_BASE_PLATFORM_H_
