// PEM text (RFC 7468) as the program writes it: the begin line, base64
// (RFC 4648, standard alphabet, padded) in lines of exactly 64 characters,
// the last line holding the rest, every line ended by a line feed, and the
// end line. No headers, no carriage returns, no empty line.
#ifndef PEMWRIGHT_PKI_PEM_ENCODE_H_
#define PEMWRIGHT_PKI_PEM_ENCODE_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pki::pem {

// Returns the PEM block of `der` under `label` ("CERTIFICATE").
std::string Encode(std::string_view label, std::span<const uint8_t> der);

// Writes the same text to the open file `fd` with one write per line (the
// begin line, each base64 line once complete, the end line), keeping no
// buffer beyond the line being written, which is cleared afterwards. Returns
// 0, or the errno of the first write that failed; nothing is written after
// it.
int Write(int fd, std::string_view label, std::span<const uint8_t> der);

}  // namespace pki::pem

#endif  // PEMWRIGHT_PKI_PEM_ENCODE_H_
