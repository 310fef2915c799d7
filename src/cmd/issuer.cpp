#include "cmd/issuer.h"

namespace cmd {
namespace {

base::Status runIssuer(cli::Command&, const std::vector<std::string>&) {
  return base::MakeError("not implemented");
}

}  // namespace

std::unique_ptr<cli::Command> NewIssuerCommand() {
  auto command = std::make_unique<cli::Command>("issuer");
  command->set_short("Issuer commands");
  command->set_handler(runIssuer);
  return command;
}

}  // namespace cmd
