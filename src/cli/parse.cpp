/*
 * Turns a word list into flag values and positional words in one pass. Run classifies each word
 * and hands flag words to ParseLong or ParseShortGroup, which split them with the lexer, find the
 * flag and store its value through SetFlagValue. They share the cursor next_: a flag that consumes
 * the following word moves it on, so Run does not see that word again.
 */
#include "cli/parse.h"

#include <optional>
#include <string_view>

#include "base/quote.h"
#include "cli/lexer.h"

namespace cli {
namespace {

class FlagParser {
 public:
  FlagParser(const FlagList& flags, const std::vector<std::string>& words) : flags_(flags), words_(words) {}

  base::Result<ParsedWords> Run() {
    while (next_ < words_.size()) {
      // The cursor moves before the word is handled, so TakeNextWord returns the word after the
      // flag and not the flag itself.
      const std::string& word = words_[next_++];
      base::Status failure;
      switch (ClassifyWord(word)) {
        case WordKind::kPositional: parsed_.positional.push_back(word); break;
        case WordKind::kTerminator:
          parsed_.terminated = true;
          parsed_.positional.insert(parsed_.positional.end(), words_.begin() + next_, words_.end());
          next_ = words_.size();
          break;
        case WordKind::kLongFlag: failure = ParseLong(word); break;
        case WordKind::kShortFlags: failure = ParseShortGroup(word); break;
      }
      if (!failure.ok()) return std::move(failure).error();
    }
    // The result is moved out, so a parser is good for one Run.
    return std::move(parsed_);
  }

 private:
  // Takes the next word without classifying it: in "--name --other", a flag that needs a value is
  // given "--other".
  std::optional<std::string_view> TakeNextWord() {
    if (next_ == words_.size()) return std::nullopt;
    return words_[next_++];
  }

  // "--name", "--name=value" or "--name value".
  base::Status ParseLong(std::string_view word) {
    const std::optional<LongFlagWord> split = SplitLong(word);
    if (!split) return base::MakeError("bad flag syntax: " + std::string(word));
    Flag* flag = FindLong(flags_, split->name);
    if (flag == nullptr) return base::MakeError("unknown flag: --" + std::string(split->name));
    std::optional<std::string_view> value = split->value;
    // An implied value keeps the next word from being consumed, so such a flag can be given
    // another value only with "=". "--name=" carries an empty value, which counts as present and
    // is stored.
    if (!value && !flag->implied_value.empty()) value = flag->implied_value;
    if (!value) value = TakeNextWord();
    if (!value) return base::MakeError("flag needs an argument: " + std::string(word));
    return SetFlagValue(*flag, *value);
  }

  // "-abc": each character in turn, until one of them takes the rest.
  base::Status ParseShortGroup(std::string_view word) {
    std::string_view shorthands = word.substr(1);
    while (!shorthands.empty()) {
      // On success ParseShort shortens or empties the view, which is what ends this loop.
      if (base::Status failure = ParseShort(shorthands); !failure.ok()) return failure;
    }
    return {};
  }

  // Takes the first of `shorthands` and whatever value it consumes.
  base::Status ParseShort(std::string_view& shorthands) {
    const ShortFlagStep step = SplitShort(shorthands);
    if (step.skip) {
      shorthands = {};
      return {};
    }
    Flag* flag = FindShort(flags_, step.shorthand);
    if (flag == nullptr) {
      return base::MakeError("unknown shorthand flag: " + base::QuoteRune(step.shorthand) + " in -" +
                             std::string(shorthands));
    }
    std::optional<std::string_view> value = step.equals_value;
    // Text after "=" is already the value, so no further shorthands remain. Otherwise "-nfoo"
    // gives n the value "foo" if n needs one; if n has an implied value, "foo" is read as more
    // shorthands.
    std::string_view rest = value ? std::string_view() : step.rest;
    if (!value && !flag->implied_value.empty()) {
      value = flag->implied_value;
    } else if (!value && !rest.empty()) {
      value = rest;
      rest = {};
    }
    if (!value) value = TakeNextWord();
    if (!value) {
      return base::MakeError("flag needs an argument: " + base::QuoteRune(step.shorthand) + " in -" +
                             std::string(shorthands));
    }
    // Updated only now because the error messages above quote the characters as they stood before
    // this step.
    shorthands = rest;
    return SetFlagValue(*flag, *value);
  }

  const FlagList& flags_;
  const std::vector<std::string>& words_;
  size_t next_ = 0;
  ParsedWords parsed_;
};

}  // namespace

base::Result<ParsedWords> ParseFlags(const FlagList& flags, const std::vector<std::string>& words) {
  return FlagParser(flags, words).Run();
}

}  // namespace cli
