#include "base/platform.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// The Linux calls, unless the build asks for the POSIX fallbacks alone.
#if defined(__linux__) && !defined(PEMWRIGHT_POSIX_FALLBACKS)
#define PEMWRIGHT_LINUX_CALLS 1
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#endif

namespace base {
namespace posix {
namespace {

// Days from 1970-01-01 to the date `year`-`month`-`day` of the proleptic
// Gregorian calendar, `month` in 1..12 and `day` any count from the first
// of the month on (so 29 February of a common year is 1 March). Counted in
// eras of 400 years, which all have the same length, from 1 March of year 0,
// so that a leap day ends its year.
long long DaysFromCivil(long long year, int month, long long day) {
  year -= month <= 2 ? 1 : 0;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const long long year_of_era = year - era * 400;  // [0, 399]
  const long long day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

void SecureZero(void* data, std::size_t size) {
  // A call through a volatile pointer: the compiler cannot know it is
  // memset, so it cannot drop the call as a dead store.
  static void* (*const volatile kMemset)(void*, int, std::size_t) = memset;
  kMemset(data, 0, size);
}

bool RandomBytes(void* data, std::size_t size) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  auto* at = static_cast<unsigned char*>(data);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t got = ::read(fd, at, left);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    at += got;
    left -= static_cast<std::size_t>(got);
  }
  ::close(fd);
  return left == 0;
}

std::time_t TimeGm(std::tm* fields) {
  long long year = fields->tm_year + 1900LL + fields->tm_mon / 12;
  int month = fields->tm_mon % 12;
  if (month < 0) {
    month += 12;
    year -= 1;
  }
  const long long days = DaysFromCivil(year, month + 1, fields->tm_mday);
  const long long seconds = days * 86400 + fields->tm_hour * 3600LL + fields->tm_min * 60LL + fields->tm_sec;
  const std::time_t result = static_cast<std::time_t>(seconds);
  gmtime_r(&result, fields);
  return result;
}

long UtcOffsetOf(const std::tm& local, std::time_t when) {
  std::tm fields = local;
  return static_cast<long>(TimeGm(&fields) - when);
}

}  // namespace posix

#ifdef PEMWRIGHT_LINUX_CALLS

const int kOpenLocation = O_PATH;
const unsigned kRenameExchange = RENAME_EXCHANGE;

void SecureZero(void* data, std::size_t size) { explicit_bzero(data, size); }

bool RandomBytes(void* data, std::size_t size) {
  return ::getrandom(data, size, GRND_NONBLOCK) == static_cast<ssize_t>(size);
}

int RenameAt(int dir_fd, const char* from, const char* to, unsigned flags) {
  // The system call itself: glibc's renameat2 wrapper may emulate a plain
  // rename with renameat, which would split a trace's renames in two calls.
  if (::syscall(SYS_renameat2, dir_fd, from, dir_fd, to, flags) == 0) return 0;
  if (errno == ENOSYS && flags == 0) return ::renameat(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
  return errno;
}

void PrefaultForWriting(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto mask = static_cast<std::uintptr_t>(page) - 1;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data) & ~mask;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + size;
  const int saved = errno;
  // The page's start lies before the buffer, outside any object, so it is
  // reached as a number.
  ::madvise(reinterpret_cast<void*>(first),  // NOLINT(performance-no-int-to-ptr)
            end - first, MADV_POPULATE_WRITE);
  errno = saved;
#else
  (void)data;
  (void)size;
#endif
}

std::time_t TimeGm(std::tm* fields) { return ::timegm(fields); }

long UtcOffsetOf(const std::tm& local, std::time_t) { return local.tm_gmtoff; }

#else  // the POSIX fallbacks

// POSIX names the open for search alone O_SEARCH; where the system has none,
// an unreadable directory cannot be opened.
#ifdef O_SEARCH
const int kOpenLocation = O_SEARCH;
#else
const int kOpenLocation = O_RDONLY;
#endif
const unsigned kRenameExchange = 1;

void SecureZero(void* data, std::size_t size) { posix::SecureZero(data, size); }

bool RandomBytes(void* data, std::size_t size) { return posix::RandomBytes(data, size); }

// POSIX has no exchange of two names: the caller keeps the old file by a
// hard link instead.
int RenameAt(int dir_fd, const char* from, const char* to, unsigned flags) {
  if (flags != 0) return ENOSYS;
  return ::renameat(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
}

// The pages fault in one at a time as they are written.
void PrefaultForWriting(void*, std::size_t) {}

std::time_t TimeGm(std::tm* fields) { return posix::TimeGm(fields); }

long UtcOffsetOf(const std::tm& local, std::time_t when) { return posix::UtcOffsetOf(local, when); }

#endif

}  // namespace base
