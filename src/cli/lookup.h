// Command lookup: walks from the root along the command words of a word list.
#ifndef PEMWRIGHT_CLI_LOOKUP_H_
#define PEMWRIGHT_CLI_LOOKUP_H_

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace cli {

class Command;

// The index of the first word of `words` that names a command, as seen from
// `command`, if there is one: flags and the words that its merged flags would
// take as values are passed over, and "--" ends the scan. A flag word without
// "=" takes the next word as its value unless it names a flag with an implied
// value (a boolean); an unknown flag counts as one that takes a value.
std::optional<size_t> FirstCommandWord(const Command& command, const std::vector<std::string>& words);

struct LookupResult {
  Command* command = nullptr;      // the command found, or the root where lookup failed
  std::vector<std::string> words;  // the words left for it
  base::Status status;             // "unknown command %q for %q%s"
};

// Looks up the command path of `words` from `root`, matching names and
// aliases exactly. At the root (a command with children, no parent and no
// argument rule) a command word that names no child is an error, with
// suggestions for it.
LookupResult FindCommand(Command& root, std::vector<std::string> words);

}  // namespace cli

#endif  // PEMWRIGHT_CLI_LOOKUP_H_
