// Small text helpers shared by the framework's renderers and parsers.
#ifndef PEMWRIGHT_CLI_TEXT_H_
#define PEMWRIGHT_CLI_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// True for the runes that Unicode classes as white space (tab, line feed,
// vertical tab, form feed, carriage return, space, U+0085, U+00A0 and the
// separators U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpaceRune(char32_t rune);

// Returns `text` without white space (IsSpaceRune) at its end; the view
// points into `text`.
std::string_view TrimRightSpace(std::string_view text);

// Returns `text` without white space at either end; the view points into
// `text`.
std::string_view TrimSpace(std::string_view text);

// Returns `text` converted to lower case: ASCII letters alone when the text
// is ASCII; otherwise rune by rune, with each octet that starts no valid
// rune replaced by U+FFFD.
std::string LowerCase(std::string_view text);

// Returns `text` followed by spaces up to `width` runes; unchanged when it
// is already as wide.
std::string PadRight(std::string_view text, size_t width);

// Returns the words in square brackets, separated by single spaces: [a b].
std::string FormatWordList(const std::vector<std::string>& words);

// Returns the words in square brackets, separated by single spaces, each in
// backquotes, or in double quotes with escapes when it cannot be written
// between backquotes (a backquote, a control character other than a tab,
// or an octet that starts no valid rune): [`a` "b`c"].
std::string QuoteWordList(const std::vector<std::string>& words);

}  // namespace cli

#endif  // PEMWRIGHT_CLI_TEXT_H_
