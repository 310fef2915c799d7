// The `issuer` command.
#ifndef PEMWRIGHT_CMD_ISSUER_H_
#define PEMWRIGHT_CMD_ISSUER_H_

#include <chrono>
#include <memory>

#include "cli/cli.h"

namespace cmd {

std::unique_ptr<cli::Command> NewIssuerCommand();

// Returns `when` plus ten calendar years in the local time zone: the local
// date gains ten years with the time of day kept; a day that does not exist
// in the new year carries into the next month (29 February becomes 1
// March); the result takes the offset the zone has at that local date and
// time. Whole seconds throughout, so any year up to 9999 and beyond works.
std::chrono::sys_seconds AddTenYearsLocal(std::chrono::sys_seconds when);

}  // namespace cmd

#endif  // PEMWRIGHT_CMD_ISSUER_H_
