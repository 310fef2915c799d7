#include "cmd/client.h"

namespace cmd {
namespace {

base::Status runClient(cli::Command&, const std::vector<std::string>&) {
  return base::MakeError("not implemented");
}

}  // namespace

std::unique_ptr<cli::Command> NewClientCommand() {
  auto command = std::make_unique<cli::Command>("client");
  command->set_aliases({"c"});
  command->set_short("Create client certificate");
  command->set_handler(runClient);
  return command;
}

}  // namespace cmd
