/*
 * Builds the "Did you mean this?" text for a mistyped command word. SuggestionBlock collects the
 * names of listed children and Suggest filters them; with no match the text is empty, so a caller
 * can append it unconditionally.
 */
#include "cli/suggest.h"

#include <algorithm>
#include <numeric>

#include "cli/command.h"
#include "cli/text.h"

namespace cli {
namespace {

constexpr size_t kSuggestionDistance = 2;

}  // namespace

// Keeps two rows: previous[j] is the distance from the first i - 1 octets of `a` to the first j
// octets of `b`. For "srver" and "server" the result is 1.
size_t LevenshteinDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> previous(b.size() + 1);
  std::vector<size_t> current(b.size() + 1);
  std::iota(previous.begin(), previous.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    // The finished row becomes previous, which is why the result is read there; with an empty `a`
    // it is still the starting row, giving b.size().
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::vector<std::string> Suggest(std::string_view typed, const std::vector<std::string_view>& names,
                                 size_t max_distance) {
  const std::string lower_typed = LowerCase(typed);
  std::vector<std::string> suggestions;
  for (const std::string_view name : names) {
    const std::string lower_name = LowerCase(name);
    // The prefix test admits short beginnings that are too far by distance: "iss" is 3 edits from
    // "issuer" but still matches. An empty word matches every name.
    if (LevenshteinDistance(lower_typed, lower_name) <= max_distance ||
        lower_name.compare(0, lower_typed.size(), lower_typed) == 0) {
      suggestions.emplace_back(name);
    }
  }
  return suggestions;
}

std::string SuggestionBlock(const Command& command, std::string_view typed) {
  std::vector<std::string_view> names;
  for (const auto& child : command.children()) {
    if (child->IsListed()) names.push_back(child->Name());
  }
  const std::vector<std::string> suggestions = Suggest(typed, names, kSuggestionDistance);
  if (suggestions.empty()) return "";
  std::string block = "\n\nDid you mean this?\n";
  for (const std::string& name : suggestions) block += "\t" + name + "\n";
  return block;
}

}  // namespace cli
