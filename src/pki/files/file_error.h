// The text of a failed file operation.
#ifndef PEMWRIGHT_PKI_FILES_FILE_ERROR_H_
#define PEMWRIGHT_PKI_FILES_FILE_ERROR_H_

#include <string>

#include "base/error.h"

namespace pki::files {

// "OP PATH: reason": the operation ("open", "read", "write", "close"), the
// path as used, and the system's text for `error_number` with its first
// letter in lower case ("no such file or directory").
base::Error FileError(const char* operation, const std::string& path, int error_number);

}  // namespace pki::files

#endif  // PEMWRIGHT_PKI_FILES_FILE_ERROR_H_
