// Running the command that lookup found: automatic flags, flag parsing and
// the order in which help, version and the handler are decided.
#ifndef PEMWRIGHT_CLI_RUN_H_
#define PEMWRIGHT_CLI_RUN_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace cli {

class Command;

// Defines on `command`, as local flags, the boolean `help` flag (shorthand
// "h", usage "help for " + name) and, when the command has a version text,
// the boolean `version` flag (shorthand "v" when no flag of the command uses
// it, usage "version for " + name); a name that the command's merged flags
// already hold is left alone, so calling it again changes nothing.
void DefineAutomaticFlags(Command& command);

enum class RunOutcome {
  kHandled,           // the handler ran and succeeded
  kHelpRequested,     // the help flag, or a command that is not runnable
  kVersionRequested,  // the version flag on a command with a version text
};

// Runs `command` with the words that lookup left for it: defines its
// automatic flags, parses its merged flags (unless parsing is off), then
// decides in this order: help flag, version flag, not runnable, argument
// rule, handler. Fails with the parse error, the argument rule's error
// ("unknown command %q for %q" or "requires at least %d arg(s), only
// received %d") or the handler's error, unchanged.
base::Result<RunOutcome> RunCommand(Command& command, const std::vector<std::string>& words);

}  // namespace cli

#endif  // PEMWRIGHT_CLI_RUN_H_
