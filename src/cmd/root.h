// The root command, its persistent flags and the program's entry into the
// command-line framework.
#ifndef PEMWRIGHT_CMD_ROOT_H_
#define PEMWRIGHT_CMD_ROOT_H_

#include <chrono>
#include <memory>
#include <string>

#include "cli/cli.h"
#include "pki/get_issuer.h"

namespace cmd {

// Builds the command tree in registration order: the root's version text,
// `client`, `issuer`, the root's persistent flags, `server` with its flags,
// `version`.
std::unique_ptr<cli::Command> NewRootCommand();

// How long a server or client certificate is valid: 365 days of 24 hours,
// with no calendar arithmetic.
inline constexpr std::chrono::seconds kLeafLifetime = std::chrono::hours(365 * 24);

// The current time from the system clock in whole seconds, the fraction
// dropped toward the earlier second. Read as a 64-bit count of seconds, it
// holds any date a certificate can carry, where the clock's nanosecond
// time points end in the year 2262.
std::chrono::sys_seconds ReadClock();

// What every server and client run reads first, in this order: the common
// name, the CA that the `ca` and `key` flags name (loaded), and the output
// directory.
struct LeafFlags {
  std::string common_name;
  pki::Issuer issuer;
  std::string output_dir;
};

// Reads those flags of `command` and loads the CA. Returns them, or the
// first failure's text unchanged (a flag's, or GetIssuer's).
base::Result<LeafFlags> ReadLeafFlags(const cli::Command& command);

// Runs the command line; on an error writes the fatal log entry and exits
// the process with status 1, otherwise returns.
void Execute(int argc, char** argv);

}  // namespace cmd

#endif  // PEMWRIGHT_CMD_ROOT_H_
