/*
 * Builds the `completion` command and one child per row of a table of shells. Each row pairs a
 * script generator with a function for the long help, so the children differ only in data. Help
 * texts are made while the tree is built, from the root's name at that time; a script is made only
 * when a child's handler runs, from the name of the root it then finds above itself. The children
 * share one boolean through a shared pointer, which their flags set and their handlers read.
 */
#include "cli/completion/command.h"

#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/completion/scripts.h"
#include "cli/stream.h"

namespace cli {
namespace {

using ScriptGenerator = std::string (*)(std::string_view program, bool descriptions);

// One row of the table below. It holds only pointers and a bool, which lets the whole table be
// constexpr.
struct Shell {
  const char* name;
  // Called on each run of the shell's command; its second argument is true when descriptions are
  // wanted, the opposite of the flag.
  ScriptGenerator generator;
  bool no_flags_in_use_line;
  // Called once, while the command is built, and its result is stored as the long help.
  std::string (*long_description)(const std::string& program);
};

std::string CompletionLong(const std::string& program) {
  return "Generate the autocompletion script for " + program +
         " for the specified shell.\n"
         "See each sub-command's help for details on how to use the generated script.\n";
}

// The name goes into the session line once and into each install line twice, as the command and as
// the file name. Neighbouring literals are merged by the compiler; a + is needed only next to
// `program`, and two literals joined by + would not compile. The $(brew --prefix) part is plain
// text here, for the user's shell to expand.
std::string BashLong(const std::string& program) {
  return "Generate the autocompletion script for the bash shell.\n\n"
         "This script depends on the 'bash-completion' package.\n"
         "If it is not installed already, you can install it via your OS's package manager.\n\n"
         "To load completions in your current shell session:\n\n"
         "\tsource <(" +
         program +
         " completion bash)\n\n"
         "To load completions for every new session, execute once:\n\n"
         "#### Linux:\n\n"
         "\t" +
         program + " completion bash > /etc/bash_completion.d/" + program +
         "\n\n"
         "#### macOS:\n\n"
         "\t" +
         program + " completion bash > $(brew --prefix)/etc/bash_completion.d/" + program +
         "\n\n"
         "You will need to start a new shell for this setup to take effect.\n";
}

// The install lines put an underscore before the name, since compinit picks up completion files in
// fpath whose names begin with one. The program pw is thus saved as _pw.
std::string ZshLong(const std::string& program) {
  return "Generate the autocompletion script for the zsh shell.\n\n"
         "If shell completion is not already enabled in your environment you will need\n"
         "to enable it.  You can execute the following once:\n\n"
         "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
         "To load completions in your current shell session:\n\n"
         "\tsource <(" +
         program +
         " completion zsh)\n\n"
         "To load completions for every new session, execute once:\n\n"
         "#### Linux:\n\n"
         "\t" +
         program + " completion zsh > \"${fpath[1]}/_" + program +
         "\"\n\n"
         "#### macOS:\n\n"
         "\t" +
         program + " completion zsh > $(brew --prefix)/share/zsh/site-functions/_" + program +
         "\n\n"
         "You will need to start a new shell for this setup to take effect.\n";
}

// The saved file must be called after the program, as in pw.fish, because fish loads completions
// by command name.
std::string FishLong(const std::string& program) {
  return "Generate the autocompletion script for the fish shell.\n\n"
         "To load completions in your current shell session:\n\n"
         "\t" +
         program +
         " completion fish | source\n\n"
         "To load completions for every new session, execute once:\n\n"
         "\t" +
         program + " completion fish > ~/.config/fish/completions/" + program +
         ".fish\n\n"
         "You will need to start a new shell for this setup to take effect.\n";
}

// Out-String belongs in the command: it joins the output into one string, so that
// Invoke-Expression gets the script whole and not line by line.
std::string PowerShellLong(const std::string& program) {
  return "Generate the autocompletion script for powershell.\n\n"
         "To load completions in your current shell session:\n\n"
         "\t" +
         program +
         " completion powershell | Out-String | Invoke-Expression\n\n"
         "To load completions for every new session, add the output of the above command\n"
         "to your powershell profile.\n";
}

// The row order is the order in which the children are attached. A further row is enough to add a
// shell, since the loop in NewCompletionCommand takes whatever is here.
constexpr Shell kShells[] = {
    {"bash", BashCompletionScript, true, BashLong},
    {"zsh", ZshCompletionScript, false, ZshLong},
    {"fish", FishCompletionScript, false, FishLong},
    {"powershell", PowerShellCompletionScript, false, PowerShellLong},
};

// Used for commands that take no positional words. An empty list alone would make the shell offer
// file names, so the answer also carries the bit that forbids them.
Completions NoFileCompletions(Command&, const std::vector<std::string>&, std::string_view) {
  return {{}, kDirectiveNoFileComp};
}

// Builds one child and hands it to the caller, not yet attached. `shell` and `program` are used
// only during the call; the flag value is kept through copies of the shared pointer.
std::unique_ptr<Command> NewShellCommand(const Shell& shell, const std::string& program,
                                         const std::shared_ptr<bool>& no_descriptions) {
  auto command = std::make_unique<Command>(shell.name);
  command->set_short("Generate the autocompletion script for " + std::string(shell.name));
  command->set_long(shell.long_description(program));
  command->set_arg_rule(ArgRule::kNone);
  command->set_no_flags_in_use_line(shell.no_flags_in_use_line);
  command->set_completion(NoFileCompletions);
  // Every child has a flag of its own, but all of them write to the same bool.
  command->Flags().BoolVar(no_descriptions, "no-descriptions", "", false, "disable completion descriptions");
  // A copy of the function pointer, so the handler holds no reference to `shell`.
  const ScriptGenerator generator = shell.generator;
  // The pointer is captured by value, which keeps the bool alive as long as the handler. It is
  // read when the handler runs, so a flag set after the tree was built still counts.
  command->set_handler([generator, no_descriptions](Command& self, const std::vector<std::string>&) {
    // `self` is the shell's command, whose name would be bash or zsh; the script must be for the
    // root, and it goes to the root's stream.
    Command& root = self.Root();
    WriteText(root.OutOrStdout(), generator(root.Name(), !*no_descriptions));
    return base::Status();
  });
  return command;
}

}  // namespace

// Reads only the name of `root` and attaches nothing. The caller has to add the result to the
// tree, since the handlers look for the root through their parents.
std::unique_ptr<Command> NewCompletionCommand(const Command& root) {
  const std::string program(root.Name());
  // It gets no handler, so it is not runnable by itself and is listed because of its children.
  auto completion = std::make_unique<Command>("completion");
  completion->set_short("Generate the autocompletion script for the specified shell");
  completion->set_long(CompletionLong(program));
  completion->set_arg_rule(ArgRule::kNone);
  completion->set_completion(NoFileCompletions);
  // Made anew on each call, so two trees do not share the setting.
  const auto no_descriptions = std::make_shared<bool>(false);
  for (const Shell& shell : kShells) completion->AddCommand(NewShellCommand(shell, program, no_descriptions));
  return completion;
}

}  // namespace cli
