#include "cmd/client.h"

#include <chrono>

#include "cmd/root.h"
#include "pki/certificate.h"

namespace cmd {
namespace {

base::Status runClient(cli::Command& command, const std::vector<std::string>&) {
  auto common_name = command.GetString("commonName");
  if (!common_name) return std::move(common_name).error();
  auto issuer = ParseIssuerFromFlags(command);
  if (!issuer) return std::move(issuer).error();
  auto output_dir = command.GetString("outputDir");
  if (!output_dir) return std::move(output_dir).error();

  pki::x509::CertificateTemplate tmpl;
  tmpl.not_before = ReadClock();
  tmpl.not_after = ReadClock() + kLeafLifetime;
  tmpl.common_name = std::move(*common_name) + "-client";
  tmpl.ext_key_usages = {pki::x509::ExtKeyUsage::kClientAuth};
  return pki::GenerateKeyAndCertificate(*issuer, tmpl, *output_dir);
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
