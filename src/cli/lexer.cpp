#include "cli/lexer.h"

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
  step.shorthand = shorthands[0];
  step.rest = shorthands.substr(1);
  if (shorthands.size() > 2 && shorthands[1] == '=') step.equals_value = shorthands.substr(2);
  return step;
}

}  // namespace cli
