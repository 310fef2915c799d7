/*
 * Sorts a command-line word by its leading dashes and cuts flag words into views of the caller's
 * text, so that text must outlive the pieces. ClassifyWord has to come first: SplitLong drops two
 * octets without checking that they are dashes.
 */
#include "cli/lexer.h"

#include "base/utf8.h"

namespace cli {

WordKind ClassifyWord(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return WordKind::kPositional;
  if (word[1] != '-') return WordKind::kShortFlags;
  return word.size() == 2 ? WordKind::kTerminator : WordKind::kLongFlag;
}

std::optional<LongFlagWord> SplitLong(std::string_view word) {
  const std::string_view text = word.substr(2);
  if (text.empty() || text[0] == '-' || text[0] == '=') return std::nullopt;
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) return LongFlagWord{text, std::nullopt};
  return LongFlagWord{text.substr(0, equals), text.substr(equals + 1)};
}

ShortFlagStep SplitShort(std::string_view shorthands) {
  ShortFlagStep step;
  if (shorthands.substr(0, 5) == "test.") {
    step.skip = true;
    return step;
  }
  step.shorthand = base::FirstCharacter(shorthands);
  step.rest = shorthands.substr(step.shorthand.size());
  // "n=ab" gives the value "ab", but in "n=" nothing follows the "=", so equals_value stays unset
  // and rest is "=".
  if (step.rest.size() > 1 && step.rest[0] == '=') step.equals_value = step.rest.substr(1);
  return step;
}

}  // namespace cli
