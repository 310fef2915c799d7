/*
 * Builds one message from the newest queued OpenSSL error, then empties the queue.
 */
#include "pki/ossl/error.h"

#include <openssl/err.h>

namespace pki::ossl {

std::string ErrorText(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  std::string text(fallback);
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  const size_t area_end = fallback.find(": ");
  // A `fallback` without ": " has no area to keep, so it stays whole.
  if (reason != nullptr && area_end != std::string_view::npos) {
    text = std::string(fallback.substr(0, area_end + 2)) + reason;
  }
  ERR_clear_error();
  return text;
}

}  // namespace pki::ossl
