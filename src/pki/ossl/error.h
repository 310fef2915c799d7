// Error texts from OpenSSL's error queue, for every layer that calls
// libcrypto.
#ifndef PEMWRIGHT_PKI_OSSL_ERROR_H_
#define PEMWRIGHT_PKI_OSSL_ERROR_H_

#include <string>
#include <string_view>

namespace pki::ossl {

// The caller's message `fallback` ("AREA: what failed") with the reason
// text of OpenSSL's most recent error in place of what follows "AREA: ", so
// "rsa: signing failed" becomes "rsa: REASON". Returns `fallback` unchanged
// when the queue is empty or the error has no reason text. The queue is
// cleared either way, so an old error is never reported for a later one.
std::string ErrorText(std::string_view fallback);

}  // namespace pki::ossl

#endif  // PEMWRIGHT_PKI_OSSL_ERROR_H_
