// The `issuer` command.
#ifndef PEMWRIGHT_CMD_ISSUER_H_
#define PEMWRIGHT_CMD_ISSUER_H_

#include <memory>

#include "cli/cli.h"

namespace cmd {

std::unique_ptr<cli::Command> NewIssuerCommand();

}  // namespace cmd

#endif  // PEMWRIGHT_CMD_ISSUER_H_
