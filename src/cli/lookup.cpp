/*
 * Finds the command that a word list names by locating the first word that is neither a flag nor a
 * flag's value and descending into the child it names. Each descent removes that word and scans
 * again from the start with the child's merged flags, so flags written before a command word stay
 * in the list for the later parse.
 */
#include "cli/lookup.h"

#include <string_view>

#include "base/quote.h"
#include "base/utf8.h"
#include "cli/command.h"
#include "cli/suggest.h"

namespace cli {
namespace {

enum class WordRole {
  kEnd,            // "--": no command word follows
  kFlagWithValue,  // a flag that takes the next word as its value
  kFlag,           // a flag, or the empty word, standing alone
  kCommandWord,
};

// "-" and exactly one more character (a rune, or an octet that is not valid UTF-8).
bool IsDashAndOneCharacter(std::string_view word) {
  return word.size() >= 2 && word[0] == '-' && base::FirstCharacter(word.substr(1)).size() == word.size() - 1;
}

// A null flag, meaning an unknown one, answers false and is therefore treated like a flag that
// needs a value.
bool HasImpliedValue(const Flag* flag) { return flag != nullptr && !flag->implied_value.empty(); }

WordRole RoleOf(const FlagList& flags, std::string_view word) {
  if (word == "--") return WordRole::kEnd;
  const bool has_equals = word.find('=') != std::string_view::npos;
  if (word.substr(0, 2) == "--" && !has_equals) {
    return HasImpliedValue(FindLong(flags, word.substr(2))) ? WordRole::kFlag : WordRole::kFlagWithValue;
  }
  // Only a lone shorthand reaches for the next word: "-n x" takes "x", while "-nx" and "-n=x"
  // stand alone.
  if (IsDashAndOneCharacter(word) && !has_equals && !HasImpliedValue(FindShort(flags, word.substr(1)))) {
    return WordRole::kFlagWithValue;
  }
  if (word.empty() || word[0] == '-') return WordRole::kFlag;
  return WordRole::kCommandWord;
}

base::Status CheckRootWords(const Command& command, const std::vector<std::string>& words) {
  if (command.arg_rule() != ArgRule::kAny || command.children().empty() || command.parent() != nullptr) {
    return {};
  }
  const std::optional<size_t> first = FirstCommandWord(command, words);
  if (!first) return {};
  const std::string& word = words[*first];
  return base::MakeError("unknown command " + base::Quote(word) + " for " +
                         base::Quote(command.CommandPath()) + SuggestionBlock(command, word));
}

}  // namespace

std::optional<size_t> FirstCommandWord(const Command& command, const std::vector<std::string>& words) {
  const FlagList flags = command.MergedFlags();
  for (size_t i = 0; i < words.size(); ++i) {
    const WordRole role = RoleOf(flags, words[i]);
    if (role == WordRole::kEnd) break;
    // The value is passed over whatever it looks like, even "--". When the flag is the last word,
    // the index runs past the end and the loop stops.
    if (role == WordRole::kFlagWithValue) ++i;
    if (role == WordRole::kCommandWord) return i;
  }
  return std::nullopt;
}

LookupResult FindCommand(Command& root, std::vector<std::string> words) {
  Command* current = &root;
  while (true) {
    const std::optional<size_t> first = FirstCommandWord(*current, words);
    if (!first) break;
    Command* child = current->FindChild(words[*first]);
    if (child == nullptr) break;
    child->set_called_as(words[*first]);
    // Erasing by index matters when a word occurs twice: in "--ca client client" the first
    // "client" is the flag's value and the second, at index 2, is removed.
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(*first));
    current = child;
  }
  LookupResult result{current, std::move(words), base::Status()};
  result.status = CheckRootWords(*current, result.words);
  return result;
}

}  // namespace cli
