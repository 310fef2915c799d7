// UTF-8: decoding one rune, encoding one, checking a text, and the
// command line's notion of a character.
#ifndef PEMWRIGHT_BASE_UTF8_H_
#define PEMWRIGHT_BASE_UTF8_H_

#include <locale.h>

#include <string>
#include <string_view>

namespace base {

// True when `text` is valid UTF-8 (no surrogates, no overlong forms, nothing
// above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Decodes the rune at the start of `text`. Returns its code point and sets
// `size` to the octets it takes; an invalid or truncated sequence gives
// U+FFFD with size 1 (0 for an empty text).
char32_t DecodeRune(std::string_view text, size_t& size);

// The command line counts characters: a character is one valid rune, or one
// octet that starts no valid rune (as DecodeRune splits a text).

// The octets of the first character of `text`; empty for an empty text.
std::string_view FirstCharacter(std::string_view text);

// The octets of the last character of `text`, as the text splits from its
// start; empty for an empty text.
std::string_view LastCharacter(std::string_view text);

// Appends the UTF-8 octets of `rune` to `out`.
void AppendRune(std::string& out, char32_t rune);

// The C.UTF-8 character-class locale, made once; null if the system lacks it.
locale_t Utf8Locale();

}  // namespace base

#endif  // PEMWRIGHT_BASE_UTF8_H_
