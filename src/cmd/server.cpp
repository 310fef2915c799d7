#include "cmd/server.h"

namespace cmd {
namespace {

base::Status runServer(cli::Command&, const std::vector<std::string>&) {
  return base::MakeError("not implemented");
}

}  // namespace

std::unique_ptr<cli::Command> NewServerCommand() {
  auto command = std::make_unique<cli::Command>("server");
  command->set_short("Create server certificate");
  command->Flags().StringArray("ip", "i", {"127.0.0.1"}, "IP addresses separated by commas");
  command->Flags().StringArray("dnsName", "d", {}, "DNS name for the certificate");
  command->set_handler(runServer);
  return command;
}

}  // namespace cmd
