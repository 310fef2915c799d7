// The system's description of an error number, as the program words it.
#ifndef PEMWRIGHT_BASE_SYSTEM_ERROR_H_
#define PEMWRIGHT_BASE_SYSTEM_ERROR_H_

#include <string>

namespace base {

// The standard text for `error_number` with its first letter in lower case:
// "no such file or directory", "no space left on device".
std::string ErrnoText(int error_number);

}  // namespace base

#endif  // PEMWRIGHT_BASE_SYSTEM_ERROR_H_
