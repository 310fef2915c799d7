#include "pki/pem/encode.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/io.h"
#include "base/platform.h"

namespace pki::pem {
namespace {

// The base64 character of a 6-bit value, by arithmetic rather than a table:
// the octets encoded are private keys among others, and a table lookup would
// touch a cache line chosen by them. The value lies in one of five ranges
// (A-Z, a-z, 0-9, '+', '/'); each range boundary it passes adds the step
// between the ranges' first characters, and whether it passes one is taken
// from the sign bit of a subtraction, not from a comparison the compiler
// could turn into a branch.
char Base64Char(uint32_t value) {
  const auto at_least = [value](uint32_t bound) { return (bound - 1 - value) >> 31; };
  const uint32_t c = value + 'A' + at_least(26) * ('a' - 'A' - 26) - at_least(52) * ('a' + 26 - '0') -
                     at_least(62) * ('0' + 10 - '+') + at_least(63) * ('/' - '+' - 1);
  return static_cast<char>(c);
}
constexpr size_t kLineOctets = 48;  // 64 base64 characters
constexpr size_t kLineChars = 64;

// Writes the base64 of `in` (at most kLineOctets octets) and a line feed
// into `out`, which holds kLineChars + 1 characters. Returns the characters
// written.
size_t EncodeLine(std::span<const uint8_t> in, char* out) {
  size_t n = 0;
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t left = in.size() - i;
    const uint32_t group = (uint32_t{in[i]} << 16) | (left > 1 ? uint32_t{in[i + 1]} << 8 : 0) |
                           (left > 2 ? uint32_t{in[i + 2]} : 0);
    out[n++] = Base64Char((group >> 18) & 0x3f);
    out[n++] = Base64Char((group >> 12) & 0x3f);
    out[n++] = left > 1 ? Base64Char((group >> 6) & 0x3f) : '=';
    out[n++] = left > 2 ? Base64Char(group & 0x3f) : '=';
  }
  out[n++] = '\n';
  return n;
}

std::string BeginLine(std::string_view label) { return "-----BEGIN " + std::string(label) + "-----\n"; }

std::string EndLine(std::string_view label) { return "-----END " + std::string(label) + "-----\n"; }

}  // namespace

std::string Encode(std::string_view label, std::span<const uint8_t> der) {
  std::string out = BeginLine(label);
  char line[kLineChars + 1];
  for (size_t at = 0; at < der.size(); at += kLineOctets) {
    out.append(line, EncodeLine(der.subspan(at, std::min(kLineOctets, der.size() - at)), line));
  }
  out += EndLine(label);
  return out;
}

int Write(int fd, std::string_view label, std::span<const uint8_t> der) {
  if (int error = base::WriteAll(fd, BeginLine(label))) return error;
  char line[kLineChars + 1];
  int error = 0;
  for (size_t at = 0; at < der.size() && error == 0; at += kLineOctets) {
    const size_t length = EncodeLine(der.subspan(at, std::min(kLineOctets, der.size() - at)), line);
    error = base::WriteAll(fd, std::string_view(line, length));
  }
  base::SecureZero(line, sizeof line);  // the lines of a key are secret
  if (error != 0) return error;
  return base::WriteAll(fd, EndLine(label));
}

}  // namespace pki::pem
