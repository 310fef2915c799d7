/*
 * Builds each entry as one string, then hands it to WriteAll.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdio>

#include "base/io.h"

namespace base {

std::string FormatLogEntry(std::time_t when, std::string_view text) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  // With a four-digit year the stamp takes 20 characters, which fits the 32; length excludes the
  // terminating null.
  const size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string entry(stamp, length);
  entry.append(text);
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  return entry;
}

void Log(std::string_view text) {
  // A failed write leaves nowhere to report it.
  (void)WriteAll(STDERR_FILENO, FormatLogEntry(std::time(nullptr), text));
}

}  // namespace base
