#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace base {

std::string FormatLogEntry(std::time_t when, std::string_view text) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  const size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string entry(stamp, length);
  entry.append(text);
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  return entry;
}

void Log(std::string_view text) {
  const std::string entry = FormatLogEntry(std::time(nullptr), text);
  std::string_view rest = entry;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace base
