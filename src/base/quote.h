// Quoting of texts for messages: a text in double quotes with backslash
// escapes, a single character in single quotes.
#ifndef PEMWRIGHT_BASE_QUOTE_H_
#define PEMWRIGHT_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace base {

// Returns `text` in double quotes. A double quote and a backslash get a
// backslash before them; \a \b \f \n \r \t \v are written as such; other
// control and non-printable runes as \xNN (below 0x80), \uNNNN or
// \UNNNNNNNN; octets that are not valid UTF-8 as \xNN. Printable non-ASCII
// runes are kept as they are.
std::string Quote(std::string_view text);

// Returns one character (a rune, given as its UTF-8 octets) in single
// quotes, escaped as Quote escapes it, with a single quote escaped instead
// of a double quote.
std::string QuoteRune(std::string_view rune);

}  // namespace base

#endif  // PEMWRIGHT_BASE_QUOTE_H_
