// The `client` command.
#ifndef PEMWRIGHT_CMD_CLIENT_H_
#define PEMWRIGHT_CMD_CLIENT_H_

#include <memory>

#include "cli/cli.h"

namespace cmd {

std::unique_ptr<cli::Command> NewClientCommand();

}  // namespace cmd

#endif  // PEMWRIGHT_CMD_CLIENT_H_
