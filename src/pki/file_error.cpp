/*
 * Builds the error for a failed system call, worded "open PATH: no such file or directory".
 */
#include "pki/file_error.h"

#include <cctype>
#include <cstring>

namespace pki {

base::Error FileError(const char* operation, const std::string& path, int error_number) {
  std::string reason = std::strerror(error_number);
  if (!reason.empty()) {
    // tolower is undefined for negative values, hence the unsigned char.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return base::MakeError(std::string(operation) + " " + path + ": " + reason);
}

}  // namespace pki
