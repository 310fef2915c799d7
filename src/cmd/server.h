// The `server` command.
#ifndef PEMWRIGHT_CMD_SERVER_H_
#define PEMWRIGHT_CMD_SERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/cli.h"
#include "pki/x509/certificate.h"

namespace cmd {

std::unique_ptr<cli::Command> NewServerCommand();

// Converts the texts of the `ip` flag to addresses, in order. A text with
// commas holds several addresses; each piece must be an IPv4 dotted-decimal
// address or an IPv6 address. Returns the first piece that is not one as
// the error `invalid IP address "PIECE"`.
base::Result<std::vector<pki::x509::IpAddress>> ipAddresses(const std::vector<std::string>& texts);

}  // namespace cmd

#endif  // PEMWRIGHT_CMD_SERVER_H_
