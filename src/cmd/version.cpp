/*
 * Builds a command whose handler ignores its arguments, reads no flag, writes the version text to
 * the command's output stream and returns success.
 */
#include "cmd/version.h"

#include "cli/stream.h"

namespace cmd {
namespace {

base::Status runVersion(cli::Command& command, const std::vector<std::string>&) {
  cli::WriteText(command.OutOrStderr(), Version + "\n");
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewVersionCommand() {
  auto command = std::make_unique<cli::Command>("version");
  command->set_short("Print the version number of pemwright");
  command->set_handler(runVersion);
  return command;
}

}  // namespace cmd
