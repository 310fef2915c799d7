/*
 * Turns text into a quoted form for messages by decoding it one rune at a time and choosing, for
 * each, between its original octets and a backslash escape. Both entry points share AppendEscaped
 * and differ in the quote character they pass and in how they show an invalid octet. IsPrintable
 * decides whether a rune stays as it is, asking the C.UTF-8 locale only after its own ranges.
 */
#include "base/quote.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>
#include <utility>

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Separators other than the ASCII space, invisible format characters and
// private-use runes: the C library counts them as printable, but a quoted
// text shows them as escapes so that a reader can see what is there.
constexpr std::array<std::pair<char32_t, char32_t>, 24> kHiddenRanges{{
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},     {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},     {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},   {0xE0020, 0xE007F},
    {0xD800, 0xDFFF},   {0xE000, 0xF8FF},   {0xF0000, 0xFFFFF}, {0x100000, 0x10FFFF},
}};

bool IsPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  if (rune < 0xA0) return false;
  for (const auto& [low, high] : kHiddenRanges) {
    if (rune >= low && rune <= high) return false;
  }
  const locale_t locale = Utf8Locale();
  // Without the locale, a rune from U+00A0 up counts as printable unless kHiddenRanges lists it.
  if (locale == nullptr) return true;
  return iswprint_l(static_cast<wint_t>(rune), locale) != 0;
}

// Writes the lowest `digits` hex digits, highest first: 0x1B with 2 digits takes shift 4 for '1',
// then shift 0 for 'b'.
void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void AppendEscaped(std::string& out, std::string_view text, size_t size, char32_t rune, char quote) {
  // The size tells two cases apart: a U+FFFD really present in the text takes three octets and
  // goes on to the tests below.
  if (size == 1 && rune == 0xFFFD) {  // an octet that starts no valid rune
    out += "\\x";
    AppendHex(out, static_cast<uint8_t>(text[0]), 2);
    return;
  }
  // Tested before IsPrintable, which accepts both characters and would let them through without a
  // backslash.
  if (rune == static_cast<char32_t>(quote) || rune == '\\') {
    out += '\\';
    out += static_cast<char>(rune);
    return;
  }
  if (IsPrintable(rune)) {
    out.append(text.substr(0, size));
    return;
  }
  switch (rune) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (rune < 0x80) {
    out += "\\x";
    AppendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    AppendHex(out, rune, 4);
  } else {
    out += "\\U";
    AppendHex(out, rune, 8);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    size_t size;
    const char32_t rune = DecodeRune(text, size);
    AppendEscaped(out, text, size, rune, '"');
    text.remove_prefix(size);
  }
  out += '"';
  return out;
}

std::string QuoteRune(std::string_view rune_text) {
  size_t size;
  char32_t rune = DecodeRune(rune_text, size);
  std::string out = "'";
  if (size == 1 && rune == 0xFFFD) {
    out += "\\ufffd";  // a lone invalid octet stands for the replacement rune
  } else {
    AppendEscaped(out, rune_text, size, rune, '\'');
  }
  out += '\'';
  return out;
}

}  // namespace base
