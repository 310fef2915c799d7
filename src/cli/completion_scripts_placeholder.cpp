// Stand-in script generators so that the framework links on its own; the
// real generators replace this file.
#include "cli/completion_scripts.h"

namespace cli {

std::string BashCompletionScript(std::string_view program, bool descriptions) {
  return "# bash completion for " + std::string(program) + (descriptions ? " __complete\n" : " __completeNoDesc\n");
}

std::string ZshCompletionScript(std::string_view program, bool descriptions) {
  return "# zsh completion for " + std::string(program) + (descriptions ? " __complete\n" : " __completeNoDesc\n");
}

std::string FishCompletionScript(std::string_view program, bool descriptions) {
  return "# fish completion for " + std::string(program) + (descriptions ? " __complete\n" : " __completeNoDesc\n");
}

std::string PowerShellCompletionScript(std::string_view program, bool descriptions) {
  return "# powershell completion for " + std::string(program) +
         (descriptions ? " __complete\n" : " __completeNoDesc\n");
}

}  // namespace cli
