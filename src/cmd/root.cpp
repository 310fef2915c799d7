/*
 * Assembles the command tree and runs it. NewRootCommand attaches the subcommands and the flags
 * they share, and ReadLeafFlags turns those flags into strings and a loaded issuer for a handler.
 * Execute prepares the secure heap, runs the tree and turns a failure into a log message and exit
 * status 1.
 */
#include "cmd/root.h"

#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/client.h"
#include "cmd/issuer.h"
#include "cmd/server.h"
#include "cmd/version.h"
#include "pki/rsa/secure_heap.h"

namespace cmd {

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>("pemwright");
  root->set_short("Create certificates");
  root->set_long("Create client and server certificates from a given Certificate Authority");
  root->set_version(Version);
  root->AddCommand(NewClientCommand());
  root->AddCommand(NewIssuerCommand());
  // Handlers read these flags by name with GetString, so a name changed here must change in
  // ReadLeafFlags and the issuer command too.
  cli::FlagSet& flags = root->PersistentFlags();
  flags.String("ca", "c", "ca.pem", "Path to the Certificate Authority (CA)");
  flags.String("key", "k", "ca.key", "Path to the Certificate Authority (CA) key");
  flags.String("commonName", "n", "name", "Common Name (CN) of the certificate Subject");
  flags.String("outputDir", "o", "certs", "Certificate output directory");
  root->AddCommand(NewServerCommand());
  root->AddCommand(NewVersionCommand());
  return root;
}

std::chrono::sys_seconds ReadClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // tv_nsec is never negative, so tv_sec is the second that holds the instant.
  return std::chrono::sys_seconds(std::chrono::seconds(now.tv_sec));
}

// The first failure is returned and later steps are not tried; both paths must be read before the
// issuer can be loaded.
base::Result<LeafFlags> ReadLeafFlags(const cli::Command& command) {
  auto common_name = command.GetString("commonName");
  if (!common_name) return std::move(common_name).error();
  auto cert_path = command.GetString("ca");
  if (!cert_path) return std::move(cert_path).error();
  auto key_path = command.GetString("key");
  if (!key_path) return std::move(key_path).error();
  auto issuer = pki::GetIssuer(*cert_path, *key_path);
  if (!issuer) return std::move(issuer).error();
  auto output_dir = command.GetString("outputDir");
  if (!output_dir) return std::move(output_dir).error();
  return LeafFlags{std::move(*common_name), std::move(issuer).value(), std::move(*output_dir)};
}

void Execute(int argc, char** argv) {
  // Before any key is read or made, so that every secret number of the run
  // lives there.
  pki::rsa::SetUpSecureHeap();
  const std::unique_ptr<cli::Command> root = NewRootCommand();
  // Skips the program name: "pemwright client" leaves just "client". With argc 0 nothing is
  // skipped, so the range is empty and does not start past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const base::Status failure = cli::Execute(*root, args); !failure.ok()) {
    base::Log(failure.error().message);
    // std::exit does not unwind the stack, so `root` is not destroyed on this path; on success the
    // function simply returns.
    std::exit(1);
  }
}

}  // namespace cmd
