// The root command, its persistent flags and the program's entry into the
// command-line framework.
#ifndef PEMWRIGHT_CMD_ROOT_H_
#define PEMWRIGHT_CMD_ROOT_H_

#include <memory>

#include "cli/cli.h"

namespace cmd {

// Builds the command tree in registration order: the root's version text,
// `client`, `issuer`, the root's persistent flags, `server` with its flags,
// `version`.
std::unique_ptr<cli::Command> NewRootCommand();

// Runs the command line; on an error writes the fatal log entry and exits
// the process with status 1, otherwise returns.
void Execute(int argc, char** argv);

}  // namespace cmd

#endif  // PEMWRIGHT_CMD_ROOT_H_
