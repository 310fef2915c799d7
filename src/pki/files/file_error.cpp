/*
 * Joins operation, path and reason into one string, which is then moved into the error that is
 * returned.
 */
#include "pki/files/file_error.h"

#include "base/system_error.h"

namespace pki::files {

base::Error FileError(const char* operation, const std::string& path, int error_number) {
  std::string text = operation;
  text += ' ';
  text += path;
  text += ": ";
  text += base::ErrnoText(error_number);
  return base::MakeError(std::move(text));
}

}  // namespace pki::files
