/*
 * Provides the "client" command, whose handler fills a certificate template for client
 * authentication and passes it on with the issuer and output directory.
 */
#include "cmd/client.h"

#include <chrono>

#include "cmd/root.h"
#include "pki/certificate.h"

namespace cmd {
namespace {

base::Status runClient(cli::Command& command, const std::vector<std::string>&) {
  // This also loads the issuer, so a failure there ends the command before anything is generated.
  auto flags = ReadLeafFlags(command);
  if (!flags) return std::move(flags).error();

  pki::x509::CertificateTemplate tmpl;
  tmpl.not_before = ReadClock();
  tmpl.not_after = ReadClock() + kLeafLifetime;
  // With the default flag value "name" the subject becomes "name-client".
  tmpl.common_name = std::move(flags->common_name) + "-client";
  tmpl.ext_key_usages = {pki::x509::ExtKeyUsage::kClientAuth};
  return pki::GenerateKeyAndCertificate(flags->issuer, tmpl, flags->output_dir);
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
