// The built-in `help` command: the help of any command named by its words.
#ifndef PEMWRIGHT_CLI_HELP_COMMAND_H_
#define PEMWRIGHT_CLI_HELP_COMMAND_H_

#include <memory>

namespace cli {

class Command;

// A `help [command]` command for the tree of `root`. Its handler looks its
// words up from the root and writes that command's help to standard output;
// for words that name no command it writes "Unknown help topic %#q\n" and
// the root's usage on standard error, and still succeeds. Its completion
// offers the listed children of the command that its words name.
std::unique_ptr<Command> NewHelpCommand(const Command& root);

}  // namespace cli

#endif  // PEMWRIGHT_CLI_HELP_COMMAND_H_
