// The `version` command and the version text that the build writes in.
#ifndef PEMWRIGHT_CMD_VERSION_H_
#define PEMWRIGHT_CMD_VERSION_H_

#include <memory>
#include <string>

#include "cli/cli.h"

namespace cmd {

// The build date, build time and source revision; defined by the build.
extern const std::string Version;

// `version`: writes Version and a line feed through the command's print
// operation (standard error unless an output stream is set).
std::unique_ptr<cli::Command> NewVersionCommand();

}  // namespace cmd

#endif  // PEMWRIGHT_CMD_VERSION_H_
