// A command of the tree: its record, its flags, its place among parent and
// children, and its output streams.
#ifndef PEMWRIGHT_CLI_COMMAND_H_
#define PEMWRIGHT_CLI_COMMAND_H_

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/flag.h"

namespace cli {

class Command;

// A handler gets the selected command (for flag lookups) and the positional words.
using Handler = std::function<base::Status(Command&, const std::vector<std::string>&)>;

// How many positional words a command accepts; kAny leaves the decision to lookup.
enum class ArgRule { kAny, kNone, kAtLeastOne };

// Bits of the directive that ends a completion answer and tells the shell
// script how to treat the candidates.
enum Directive : int {
  kDirectiveDefault = 0,        // no bit: without candidates the shell completes file names
  kDirectiveError = 1,          // the candidates are to be ignored
  kDirectiveNoSpace = 2,        // no space after a completed word
  kDirectiveNoFileComp = 4,     // no file names when there are no candidates
  kDirectiveFilterFileExt = 8,  // the candidates are file-name extensions
  kDirectiveFilterDirs = 16,    // directory names only
  kDirectiveKeepOrder = 32,     // keep the candidates in the given order
};

// Candidates and directive bits of a completion answer.
struct Completions {
  std::vector<std::string> candidates;
  int directive = 0;
};

// Completes the positional word `partial` of a command, given its positional words.
using CompletionFunction =
    std::function<Completions(Command&, const std::vector<std::string>&, std::string_view partial)>;

class Command {
 public:
  explicit Command(std::string use);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  void set_short(std::string text) { short_ = std::move(text); }
  void set_long(std::string text) { long_ = std::move(text); }
  void set_example(std::string text) { example_ = std::move(text); }
  void set_aliases(std::vector<std::string> aliases) { aliases_ = std::move(aliases); }
  void set_version(std::string text) { version_ = std::move(text); }
  void set_handler(Handler handler) { handler_ = std::move(handler); }
  void set_arg_rule(ArgRule rule) { arg_rule_ = rule; }
  void set_hidden(bool hidden) { hidden_ = hidden; }
  void set_flag_parsing_off(bool off) { flag_parsing_off_ = off; }
  void set_no_flags_in_use_line(bool off) { no_flags_in_use_line_ = off; }
  void set_completion(CompletionFunction function) { completion_ = std::move(function); }
  void set_called_as(std::string word) { called_as_ = std::move(word); }

  const std::string& use() const { return use_; }
  const std::string& short_description() const { return short_; }
  const std::string& long_description() const { return long_; }
  const std::string& example() const { return example_; }
  const std::vector<std::string>& aliases() const { return aliases_; }
  const std::string& version() const { return version_; }
  const Handler& handler() const { return handler_; }
  ArgRule arg_rule() const { return arg_rule_; }
  bool hidden() const { return hidden_; }
  bool flag_parsing_off() const { return flag_parsing_off_; }
  bool no_flags_in_use_line() const { return no_flags_in_use_line_; }
  const CompletionFunction& completion() const { return completion_; }
  // The word by which lookup selected the command (its name or an alias).
  const std::string& called_as() const { return called_as_; }

  // The first word of the use line.
  std::string_view Name() const;
  bool HasNameOrAlias(std::string_view word) const;
  // The names from the root down, separated by single spaces.
  std::string CommandPath() const;
  bool Runnable() const { return static_cast<bool>(handler_); }
  // Shown in command lists, suggested and completed: not hidden, not the
  // built-in help command, and runnable or with a listed child.
  bool IsListed() const;
  bool HasListedChildren() const;
  // Not runnable, not hidden, and every child such a topic as well.
  bool IsAdditionalHelpTopic() const;

  Command* parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;
  // Children in the order of attachment.
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  // Children ordered by name (byte order).
  std::vector<Command*> SortedChildren() const;
  Command* FindChild(std::string_view word) const;
  // Attaches `child` as the last child and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  // Detaches `child` and hands it back.
  std::unique_ptr<Command> RemoveCommand(const Command& child);
  // The built-in help command below this command, if one is attached.
  Command* help_command() const { return help_command_; }
  void set_help_command(Command* command) { help_command_ = command; }

  FlagSet& Flags() { return local_flags_; }  // local flags
  const FlagSet& Flags() const { return local_flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }
  const FlagSet& PersistentFlags() const { return persistent_flags_; }
  // Local, own persistent and inherited flags, in that order, one per name.
  FlagList MergedFlags() const;
  // Local and own persistent flags, one per name.
  FlagList OwnFlags() const;
  // Persistent flags of the ancestors, nearest first, except names of OwnFlags.
  FlagList InheritedFlags() const;

  // Flag access for handlers, over MergedFlags().
  base::Result<std::string> GetString(std::string_view name) const;
  base::Result<bool> GetBool(std::string_view name) const;
  base::Result<std::vector<std::string>> GetStringArray(std::string_view name) const;

  // Streams, taken from the nearest command that has one set; at the root
  // standard output (OutOrStdout), standard error (ErrOrStderr), and for the
  // print operations the output stream if set, else standard error.
  std::ostream& OutOrStdout();
  std::ostream& OutOrStderr();
  std::ostream& ErrOrStderr();
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }

 private:
  std::ostream* FindOut() const;
  std::ostream* FindErr() const;

  std::string use_;
  std::string short_;
  std::string long_;
  std::string example_;
  std::vector<std::string> aliases_;
  std::string version_;
  Handler handler_;
  ArgRule arg_rule_ = ArgRule::kAny;
  bool hidden_ = false;
  bool flag_parsing_off_ = false;
  bool no_flags_in_use_line_ = false;
  CompletionFunction completion_;
  std::string called_as_;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  Command* help_command_ = nullptr;

  FlagSet local_flags_;
  FlagSet persistent_flags_;

  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

}  // namespace cli

#endif  // PEMWRIGHT_CLI_COMMAND_H_
