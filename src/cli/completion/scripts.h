// The completion scripts for bash, zsh, fish and PowerShell. Each is a pure
// function of the program's name and whether descriptions are requested
// (which picks the request word `__complete` or `__completeNoDesc`).
#ifndef PEMWRIGHT_CLI_COMPLETION_SCRIPTS_H_
#define PEMWRIGHT_CLI_COMPLETION_SCRIPTS_H_

#include <string>
#include <string_view>

namespace cli {

std::string BashCompletionScript(std::string_view program, bool descriptions);
std::string ZshCompletionScript(std::string_view program, bool descriptions);
std::string FishCompletionScript(std::string_view program, bool descriptions);
std::string PowerShellCompletionScript(std::string_view program, bool descriptions);

}  // namespace cli

#endif  // PEMWRIGHT_CLI_COMPLETION_SCRIPTS_H_
