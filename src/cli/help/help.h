// Help, usage, version and error texts: pure functions of a command.
#ifndef PEMWRIGHT_CLI_HELP_HELP_H_
#define PEMWRIGHT_CLI_HELP_HELP_H_

#include <string>

#include "base/error.h"
#include "cli/flag.h"

namespace cli {

class Command;

// The description (long, else short, without trailing white space) and an
// empty line, then the usage text for a runnable command or one with
// children.
std::string HelpText(const Command& command);

// "Usage:" and the sections that apply, ending with a line feed.
std::string UsageText(const Command& command);

// The command path with the rest of the use line, and " [flags]" when the
// command has a flag to show and its use line does not forbid or hold it.
std::string UseLine(const Command& command);

// One line per flag that is not hidden, in order of long name: the flag's
// names and type word, then from a common column its usage and default.
std::string FlagListing(const FlagList& flags);

// "%s version %s\n" with the command's name and version text.
std::string VersionLine(const Command& command);

// After a failed lookup: the error line and a pointer to `command`'s help flag.
std::string LookupErrorText(const Command& command, const base::Error& error);

// After a failed run: "Error: " and the error text on a line of their own.
std::string ErrorLine(const base::Error& error);

}  // namespace cli

#endif  // PEMWRIGHT_CLI_HELP_HELP_H_
