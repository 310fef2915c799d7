/*
 * Builds message text from strerror's description, lowering its first letter and leaving an empty
 * description alone.
 */
#include "base/system_error.h"

#include <cctype>
#include <cstring>

namespace base {

std::string ErrnoText(int error_number) {
  std::string reason = std::strerror(error_number);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

}  // namespace base
