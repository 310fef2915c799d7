#include "pki/pem/encode.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/io.h"
#include "base/platform.h"

namespace pki::pem {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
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
    out[n++] = kAlphabet[(group >> 18) & 0x3f];
    out[n++] = kAlphabet[(group >> 12) & 0x3f];
    out[n++] = left > 1 ? kAlphabet[(group >> 6) & 0x3f] : '=';
    out[n++] = left > 2 ? kAlphabet[group & 0x3f] : '=';
  }
  out[n++] = '\n';
  return n;
}

std::string BeginLine(std::string_view label) {
  return "-----BEGIN " + std::string(label) + "-----\n";
}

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
