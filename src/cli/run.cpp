/*
 * Carries a command from its leftover words to an outcome. RunCommand defines the automatic flags
 * before parsing so that ParseFlags recognises them, then reads them back by name. The handler is
 * called only when neither flag decides the outcome, the command is runnable and the argument rule
 * accepts the positional words.
 */
#include "cli/run.h"

#include "base/quote.h"
#include "cli/command.h"
#include "cli/parse.h"

namespace cli {
namespace {

void DefineAutomaticFlag(Command& command, const std::string& name, std::string shorthand) {
  command.Flags().Bool(name, std::move(shorthand), false, name + " for " + std::string(command.Name()));
  command.Flags().Lookup(name)->automatic = true;
}

// A failed GetBool counts as false, so it does not stop the run.
bool IsTrue(const Command& command, std::string_view name) {
  const base::Result<bool> value = command.GetBool(name);
  return value.ok() && *value;
}

base::Status CheckArgRule(const Command& command, const std::vector<std::string>& words) {
  switch (command.arg_rule()) {
    case ArgRule::kAny: return {};
    case ArgRule::kNone:
      if (words.empty()) return {};
      return base::MakeError("unknown command " + base::Quote(words[0]) + " for " +
                             base::Quote(command.CommandPath()));
    case ArgRule::kAtLeastOne:
      if (!words.empty()) return {};
      return base::MakeError("requires at least 1 arg(s), only received 0");
  }
  return {};
}

}  // namespace

void DefineAutomaticFlags(Command& command) {
  if (FindLong(command.MergedFlags(), "help") == nullptr) DefineAutomaticFlag(command, "help", "h");
  if (command.version().empty()) return;
  // The merged flags are read anew because the help flag may just have been added.
  const FlagList flags = command.MergedFlags();
  if (FindLong(flags, "version") != nullptr) return;
  DefineAutomaticFlag(command, "version", FindShort(flags, "v") == nullptr ? "v" : "");
}

base::Result<RunOutcome> RunCommand(Command& command, const std::vector<std::string>& words) {
  DefineAutomaticFlags(command);
  std::vector<std::string> positional;
  if (command.flag_parsing_off()) {
    // With parsing off, "--help" is passed on as an ordinary word.
    positional = words;
  } else {
    base::Result<ParsedWords> parsed = ParseFlags(command.MergedFlags(), words);
    if (!parsed) return std::move(parsed).error();
    positional = std::move(parsed->positional);
  }
  // Help comes before the argument rule, so "--help" works even with words the rule would reject;
  // a parse error still wins over it.
  if (IsTrue(command, "help")) return RunOutcome::kHelpRequested;
  // Without a version text, a flag named "version" belongs to the command itself and has no
  // special effect here.
  if (!command.version().empty() && IsTrue(command, "version")) return RunOutcome::kVersionRequested;
  if (!command.Runnable()) return RunOutcome::kHelpRequested;
  if (base::Status failure = CheckArgRule(command, positional); !failure.ok())
    return std::move(failure).error();
  if (base::Status failure = command.handler()(command, positional); !failure.ok())
    return std::move(failure).error();
  return RunOutcome::kHandled;
}

}  // namespace cli
