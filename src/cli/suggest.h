// Suggestions of command names for a mistyped command word.
#ifndef PEMWRIGHT_CLI_SUGGEST_H_
#define PEMWRIGHT_CLI_SUGGEST_H_

#include <string>
#include <string_view>
#include <vector>

namespace cli {

class Command;

// The number of single-octet insertions, deletions and substitutions that
// turn `a` into `b`.
size_t LevenshteinDistance(std::string_view a, std::string_view b);

// The names, in the given order, within `max_distance` of `typed` or
// beginning with it, both compared in lower case.
std::vector<std::string> Suggest(std::string_view typed, const std::vector<std::string_view>& names,
                                 size_t max_distance);

// "\n\nDid you mean this?\n" and one "\t%v\n" line per listed child of
// `command` (attachment order) that Suggest picks with distance 2; empty when
// there is none.
std::string SuggestionBlock(const Command& command, std::string_view typed);

}  // namespace cli

#endif  // PEMWRIGHT_CLI_SUGGEST_H_
