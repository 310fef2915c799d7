#include "cli/cli.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/system_error.h"
#include "cli/completion/command.h"
#include "cli/completion/request.h"
#include "cli/help/command.h"
#include "cli/help/help.h"
#include "cli/lookup.h"
#include "cli/run.h"
#include "cli/stream.h"

namespace cli {
namespace {

constexpr std::string_view kCompletionWord = "completion";
constexpr std::string_view kWriteStandardOutput = "write standard output: ";

// Attaches the help command as the root's last child, moving it there if a
// former run attached it already.
void AttachHelpCommand(Command& root) {
  if (root.children().empty()) return;
  std::unique_ptr<Command> help;
  if (root.help_command() != nullptr) help = root.RemoveCommand(*root.help_command());
  if (help == nullptr) help = NewHelpCommand(root);
  root.set_help_command(&root.AddCommand(std::move(help)));
}

// Attaches the completion-request command, and keeps it only when `args` select it.
void AttachCompleteRequestCommand(Command& root, const std::vector<std::string>& args) {
  Command& request = root.AddCommand(NewCompleteRequestCommand());
  const LookupResult found = FindCommand(root, args);
  if (!found.status.ok() || found.command != &request) root.RemoveCommand(request);
}

// Attaches the completion command unless the root has one. A root whose only
// children are the built-in ones keeps it only when `args` name it or
// complete after it.
void AttachCompletionCommand(Command& root, const std::vector<std::string>& args) {
  const auto& children = root.children();
  if (std::any_of(children.begin(), children.end(),
                  [](const auto& child) { return child->HasNameOrAlias(kCompletionWord); })) {
    return;
  }
  const bool has_own_children = std::any_of(children.begin(), children.end(), [&](const auto& child) {
    return child->Name() != kCompleteRequestWord && child.get() != root.help_command();
  });
  Command& completion = root.AddCommand(NewCompletionCommand(root));
  if (has_own_children) return;
  const LookupResult found = FindCommand(root, args);
  const bool completing_it = found.status.ok() && found.command->Name() == kCompleteRequestWord &&
                             found.words.size() > 1 && found.words[0] == kCompletionWord;
  if (!found.status.ok() || (found.command != &completion && !completing_it)) root.RemoveCommand(completion);
}

}  // namespace

base::Status Execute(Command& root, const std::vector<std::string>& args) {
  AttachHelpCommand(root);
  AttachCompleteRequestCommand(root, args);
  AttachCompletionCommand(root, args);
  const LookupResult found = FindCommand(root, args);
  if (!found.status.ok()) {
    WriteText(found.command->ErrOrStderr(), LookupErrorText(*found.command, found.status.error()));
    return found.status;
  }
  Command& command = *found.command;
  base::Result<RunOutcome> outcome = RunCommand(command, found.words);
  if (!outcome) {
    WriteText(root.ErrOrStderr(), ErrorLine(outcome.error()));
    WriteText(root.OutOrStderr(), UsageText(command) + "\n");
    return std::move(outcome).error();
  }
  switch (*outcome) {
    case RunOutcome::kHelpRequested: WriteText(command.OutOrStdout(), HelpText(command)); break;
    case RunOutcome::kVersionRequested: WriteText(command.OutOrStdout(), VersionLine(command)); break;
    case RunOutcome::kHandled: break;
  }
  // Help, the version line, completion scripts and completion answers are
  // the run's result: one that did not reach standard output fails the run.
  // A reader that went away is SIGPIPE's business, and when the caller
  // ignores that signal, the run ends as if the reader had read it all.
  if (const int error = StandardOutputError(); error != 0 && error != EPIPE) {
    base::Error failure = base::MakeError(std::string(kWriteStandardOutput) + base::ErrnoText(error));
    WriteText(root.ErrOrStderr(), ErrorLine(failure));
    return failure;
  }
  return {};
}

}  // namespace cli
