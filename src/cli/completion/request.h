// The hidden completion-request command that the shell scripts call, and the
// answer it computes: candidates, one per line, and a directive line.
#ifndef PEMWRIGHT_CLI_COMPLETION_REQUEST_H_
#define PEMWRIGHT_CLI_COMPLETION_REQUEST_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace cli {

inline constexpr std::string_view kCompleteRequestWord = "__complete";
inline constexpr std::string_view kCompleteNoDescRequestWord = "__completeNoDesc";

// The `__complete` command (alias `__completeNoDesc`): hidden, flag parsing
// off, at least one word. Its handler answers the request for its words and
// always succeeds.
std::unique_ptr<Command> NewCompleteRequestCommand();

struct CompletionAnswer {
  Completions completions;
  base::Status status;  // reported on standard error; the answer still goes out
};

// Completes the last of `words` (the partial word) after the others (the
// typed words), for the tree of `root`. `words` is not empty.
CompletionAnswer ComputeCompletions(Command& root, const std::vector<std::string>& words);

// Adds "name\tshort description" for each listed child of `command`, and its
// help command, in name order, whose name begins with `partial`. Returns
// whether there was any such child at all, matching or not.
bool AddChildCandidates(const Command& command, std::string_view partial,
                        std::vector<std::string>& candidates);

// The answer's standard output: each candidate on its own line (without
// its description when `descriptions` is off, cut at its first line feed,
// trimmed, and left out when it is an active-help message and active help
// is off), then ":" and the directive.
std::string FormatAnswer(const Completions& completions, bool descriptions, bool active_help);

// The names of the directive's bits, joined by ", ".
std::string DirectiveNames(int directive);

// The suffix of the variable that turns active help off for one program
// (PROGRAM_ACTIVE_HELP=0), read by the request and set by the scripts.
inline constexpr std::string_view kActiveHelpSuffix = "ACTIVE_HELP";

// The environment variable for `prefix` and `suffix`: "PREFIX_SUFFIX" in
// upper case, with every character other than A-Z, 0-9 and "_" made one "_".
// A character is a valid UTF-8 rune or one octet that starts none
// (base::FirstCharacter), so "té" gives "T_". The request and the scripts
// both name their variables through this one function.
std::string EnvironmentName(std::string_view prefix, std::string_view suffix);

}  // namespace cli

#endif  // PEMWRIGHT_CLI_COMPLETION_REQUEST_H_
