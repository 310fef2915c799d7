/*
 * Helpers that trim, lower-case, pad and quote UTF-8 text by rune, so that a multi-octet character
 * is not split or counted twice. Most walk forward with DecodeRune, which reports each rune's
 * size; TrailingSpaceSize supplies the backward step for trimming at the end. The trimming
 * functions only narrow the caller's view and copy nothing.
 */
#include "cli/text.h"

#include <wctype.h>

#include "base/quote.h"
#include "base/utf8.h"

namespace cli {
namespace {

// Size of the white-space rune that ends `text`, or 0 when it ends otherwise.
size_t TrailingSpaceSize(std::string_view text) {
  // Steps back over continuation octets (10xxxxxx) to a lead octet, by at most four, the longest
  // UTF-8 form. U+3000 is E3 80 80, so it takes three steps and the size is 3.
  size_t start = text.size();
  while (start > 0 && text.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  size_t size = 0;
  const char32_t rune = base::DecodeRune(text.substr(start), size);
  // A rune that stops short of the end leaves stray octets behind it, so the text does not end in
  // white space.
  if (start + size != text.size()) return 0;
  return IsSpaceRune(rune) ? size : 0;
}

// A word can stand between backquotes unless it holds a backquote, a control
// character (U+0000-U+001F but the tab, U+007F, U+0080-U+009F) or an octet
// that starts no valid rune: raw invalid octets must not reach the terminal.
bool CanBackquote(std::string_view word) {
  while (!word.empty()) {
    size_t size = 0;
    const char32_t rune = base::DecodeRune(word, size);
    word.remove_prefix(size);
    // A genuine U+FFFD in the word occupies three octets and passes; only the size tells it from a
    // decoding failure.
    if (size == 1 && rune == 0xFFFD) return false;  // an octet that starts no valid rune
    const bool control = (rune < 0x20 && rune != '\t') || (rune >= 0x7F && rune <= 0x9F);
    if (control || rune == '`') return false;
  }
  return true;
}

}  // namespace

bool IsSpaceRune(char32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return rune >= 0x2000 && rune <= 0x200A;
  }
}

std::string_view TrimRightSpace(std::string_view text) {
  while (const size_t size = TrailingSpaceSize(text)) text.remove_suffix(size);
  return text;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    size_t size = 0;
    if (!IsSpaceRune(base::DecodeRune(text, size))) break;
    text.remove_prefix(size);
  }
  return TrimRightSpace(text);
}

std::string LowerCase(std::string_view text) {
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  out.reserve(text.size());
  // Pure ASCII needs no locale: 'A' is 65 and 'a' is 97, hence the 32.
  if (ascii) {
    for (const char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  const locale_t locale = base::Utf8Locale();
  while (!text.empty()) {
    size_t size = 0;
    char32_t rune = base::DecodeRune(text, size);
    text.remove_prefix(size);
    // With no locale available, runes are copied with their case unchanged.
    if (locale != nullptr) rune = static_cast<char32_t>(towlower_l(static_cast<wint_t>(rune), locale));
    base::AppendRune(out, rune);
  }
  return out;
}

std::string PadRight(std::string_view text, size_t width) {
  size_t runes = 0;
  // Counts the octets that are not continuation octets, which is the number of runes in valid
  // UTF-8. "é" has two octets but counts once, so a width of 3 adds two spaces.
  for (const char c : text) runes += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  std::string out(text);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

// Words are written as they are, so a word containing a space looks like two; QuoteWordList keeps
// them apart.
std::string FormatWordList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out + "]";
}

std::string QuoteWordList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += CanBackquote(words[i]) ? "`" + words[i] + "`" : base::Quote(words[i]);
  }
  return out + "]";
}

}  // namespace cli
