// The `server` command.
#ifndef PEMWRIGHT_CMD_SERVER_H_
#define PEMWRIGHT_CMD_SERVER_H_

#include <memory>

#include "cli/cli.h"

namespace cmd {

std::unique_ptr<cli::Command> NewServerCommand();

}  // namespace cmd

#endif  // PEMWRIGHT_CMD_SERVER_H_
