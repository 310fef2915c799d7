// Finding the first PEM block (RFC 7468, read leniently) in a file's bytes,
// and the base64 decoding (RFC 4648) of its body.
#ifndef PEMWRIGHT_PKI_PEM_DECODE_H_
#define PEMWRIGHT_PKI_PEM_DECODE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pki::pem {

struct Block {
  std::string label;           // the type label of the BEGIN line, possibly empty
  std::vector<uint8_t> bytes;  // the decoded body
};

// Returns the first well-formed block of `data`, or nothing when there is
// none. Text before the block, header lines inside it and everything after
// its END line are ignored; a block whose BEGIN line does not start a line,
// whose END line does not repeat the label or whose body is not base64 is
// skipped.
std::optional<Block> FindBlock(std::span<const uint8_t> data);

// Decodes standard base64 with "=" padding, as RFC 4648 section 4 gives it:
// the length is a multiple of four and "=" appears only as the one or two
// last characters. Nothing else is skipped. Returns nothing on any other
// input.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text);

}  // namespace pki::pem

#endif  // PEMWRIGHT_PKI_PEM_DECODE_H_
