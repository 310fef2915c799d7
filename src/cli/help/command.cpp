/*
 * Builds the help command and supplies its handler and its completion. Both find the root from the
 * help command when they run, so it must already be part of the tree, and both resolve the words
 * with the same lookup.
 */
#include "cli/help/command.h"

#include "cli/command.h"
#include "cli/completion/request.h"
#include "cli/help/help.h"
#include "cli/lookup.h"
#include "cli/run.h"
#include "cli/stream.h"
#include "cli/text.h"

namespace cli {
namespace {

base::Status RunHelp(Command& help, const std::vector<std::string>& words) {
  Command& root = help.Root();
  const LookupResult found = FindCommand(root, words);
  if (!found.status.ok()) {
    // The root's usage shows its automatic flags, as its help does.
    DefineAutomaticFlags(root);
    WriteText(help.OutOrStderr(), "Unknown help topic " + QuoteWordList(words) + "\n");
    WriteText(root.OutOrStderr(), UsageText(root));
    return {};
  }
  // Must come before the text is built, or the command's automatic flags could be absent from it.
  DefineAutomaticFlags(*found.command);
  WriteText(found.command->OutOrStdout(), HelpText(*found.command));
  return {};
}

Completions CompleteHelp(Command& help, const std::vector<std::string>& words, std::string_view partial) {
  Completions completions{{}, kDirectiveNoFileComp};
  const LookupResult found = FindCommand(help.Root(), words);
  // Words that name no command give no candidates, but the directive is still returned.
  if (found.status.ok()) AddChildCandidates(*found.command, partial, completions.candidates);
  return completions;
}

}  // namespace

// `root` is read only here, for its name in the long text; no reference to it is kept.
std::unique_ptr<Command> NewHelpCommand(const Command& root) {
  auto help = std::make_unique<Command>("help [command]");
  help->set_short("Help about any command");
  help->set_long("Help provides help for any command in the application.\nSimply type " +
                 std::string(root.Name()) + " help [path to command] for full details.");
  help->set_handler(RunHelp);
  help->set_completion(CompleteHelp);
  return help;
}

}  // namespace cli
