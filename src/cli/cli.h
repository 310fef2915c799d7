// The command-line framework's entry: the command tree types and Execute.
#ifndef PEMWRIGHT_CLI_CLI_H_
#define PEMWRIGHT_CLI_CLI_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/flag.h"

namespace cli {

// Runs one invocation of `root` with the words after the program name:
// attaches the built-in `help`, `__complete` (only while a completion request
// runs) and `completion` commands, looks up the command, parses its flags,
// runs it, and writes every message of the framework (help, version line,
// error line with usage or with the pointer to the help flag). Returns the
// error that ended the run, its text unchanged, or nothing. Streams are
// flushed before it returns.
base::Status Execute(Command& root, const std::vector<std::string>& args);

}  // namespace cli

#endif  // PEMWRIGHT_CLI_CLI_H_
