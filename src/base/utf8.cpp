/*
 * Splits UTF-8 text into runes and encodes runes back into octets. DecodeRune holds the validity
 * rules; the character helpers and IsValidUtf8 step through a text by the size it reports, which
 * is at least 1 for a non-empty text, so their loops end.
 */
#include "base/utf8.h"

#include <locale.h>

#include <cstdint>

namespace base {

char32_t DecodeRune(std::string_view text, size_t& size) {
  size = 0;
  if (text.empty()) return 0xFFFD;
  const auto octet = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t first = octet(0);
  size = 1;
  if (first < 0x80) return first;
  size_t length;
  char32_t rune;
  char32_t minimum;
  // C0 and C1 could only start overlong forms, and F5 and above only values past U+10FFFF, so the
  // accepted first octets leave them out.
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2, rune = first & 0x1F, minimum = 0x80;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3, rune = first & 0x0F, minimum = 0x800;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4, rune = first & 0x07, minimum = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (text.size() < length) return 0xFFFD;
  for (size_t i = 1; i < length; ++i) {
    if ((octet(i) & 0xC0) != 0x80) return 0xFFFD;
    rune = (rune << 6) | (octet(i) & 0x3F);
  }
  // E0 80 80 decodes to 0, below the minimum 0x800, and is refused; size is still 1 here, so a
  // caller moves on by one octet.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0xFFFD;
  size = length;
  return rune;
}

std::string_view FirstCharacter(std::string_view text) {
  size_t size = 0;
  DecodeRune(text, size);
  return text.substr(0, size);
}

std::string_view LastCharacter(std::string_view text) {
  std::string_view last;
  while (!text.empty()) {
    last = FirstCharacter(text);
    text.remove_prefix(last.size());
  }
  return last;
}

locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

// For example, U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void AppendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    size_t size;
    const char32_t rune = DecodeRune(text, size);
    if (rune == 0xFFFD && size == 1) return false;
    text.remove_prefix(size);
  }
  return true;
}

}  // namespace base
