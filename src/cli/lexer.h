// The forms a command-line word can take, with no knowledge of any flag.
#ifndef PEMWRIGHT_CLI_LEXER_H_
#define PEMWRIGHT_CLI_LEXER_H_

#include <optional>
#include <string_view>

namespace cli {

enum class WordKind {
  kPositional,  // the empty word, "-", or a word that does not begin with "-"
  kTerminator,  // exactly "--": every later word is positional
  kLongFlag,    // "--" and more
  kShortFlags,  // "-" and one or more shorthand characters
};

WordKind ClassifyWord(std::string_view word);

// A long flag word split at its first "=".
struct LongFlagWord {
  std::string_view name;
  std::optional<std::string_view> value;  // the text after "=", when there is one
};

// Splits a kLongFlag word. Nothing when the text after "--" is empty or
// begins with "-" or "=" (bad flag syntax).
std::optional<LongFlagWord> SplitLong(std::string_view word);

// The first of the shorthand characters still to be taken from a word. A
// character is one rune, or one octet that is not valid UTF-8.
struct ShortFlagStep {
  bool skip = false;                             // the characters begin with "test.": they are all skipped
  std::string_view shorthand;                    // the octets of this character
  std::string_view rest;                         // the characters after this one
  std::optional<std::string_view> equals_value;  // "c=value" with something after "=": the value
};

// Splits off the first of the non-empty `shorthands`.
ShortFlagStep SplitShort(std::string_view shorthands);

}  // namespace cli

#endif  // PEMWRIGHT_CLI_LEXER_H_
