// The standard logger: one timestamped entry on standard error.
#ifndef PEMWRIGHT_BASE_LOG_H_
#define PEMWRIGHT_BASE_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

namespace base {

// Formats a log entry: the local date as YYYY/MM/DD, a space, the local time
// as HH:MM:SS, a space and `text`, with a line feed added unless `text`
// already ends with one.
std::string FormatLogEntry(std::time_t when, std::string_view text);

// Writes FormatLogEntry(now, text) to standard error in one write.
void Log(std::string_view text);

}  // namespace base

#endif  // PEMWRIGHT_BASE_LOG_H_
