// Comparing names as certificate verifiers compare them (RFC 5280, section
// 7.1): attribute by attribute, with string values compared without regard
// to case, to leading and trailing white space, or to the length of inner
// runs of it.
#ifndef PEMWRIGHT_PKI_X509_NAME_H_
#define PEMWRIGHT_PKI_X509_NAME_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pki::x509 {

// Whether a verifier takes the DER Name `name` for the subject of a
// certificate whose common name is `common_name` (one RDN of one commonName
// attribute, or the empty name when `common_name` is empty): both are empty,
// or `name` is a single RDN holding only a commonName whose string value
// equals `common_name` once both are folded by FoldName. A `name` that is
// not DER, or whose value is not a string, matches nothing.
bool NameMatchesCommonName(std::span<const uint8_t> name, std::string_view common_name);

// `text` with ASCII letters in lower case, white space (space, tab, line
// feed, vertical tab, form feed, carriage return) removed at both ends and
// every inner run of it made one space. Other octets are kept as they are.
std::string FoldName(std::string_view text);

}  // namespace pki::x509

#endif  // PEMWRIGHT_PKI_X509_NAME_H_
