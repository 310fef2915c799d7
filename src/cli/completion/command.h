// The built-in `completion` command and its four shell commands, which write
// completion scripts.
#ifndef PEMWRIGHT_CLI_COMPLETION_COMMAND_H_
#define PEMWRIGHT_CLI_COMPLETION_COMMAND_H_

#include <memory>

namespace cli {

class Command;

// A `completion` command for the tree of `root`, with the children `bash`,
// `zsh`, `fish` and `powershell`. Each child writes its shell's script for
// the root's name to standard output; their `no-descriptions` flags share one
// value, which makes the script ask with the no-descriptions request word.
std::unique_ptr<Command> NewCompletionCommand(const Command& root);

}  // namespace cli

#endif  // PEMWRIGHT_CLI_COMPLETION_COMMAND_H_
