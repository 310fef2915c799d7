/*
 * Answers the completion requests that the shell scripts send. AnswerRequest, the handler of the
 * hidden command, passes the words to ComputeCompletions, which finds the command, detects a flag
 * whose value is being typed, parses the typed words, and gathers child names, flag names and the
 * results of the command's own completion function. The answer goes to standard output, while
 * errors and the directive's names go to standard error, so they never mix with what a script
 * parses. Flag detection runs before parsing because it may take the last typed word away, and the
 * steps that read a flag's changed mark come after parsing.
 */
#include "cli/completion/request.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <optional>

#include "base/utf8.h"
#include "cli/flag.h"
#include "cli/lookup.h"
#include "cli/parse.h"
#include "cli/run.h"
#include "cli/stream.h"
#include "cli/text.h"

namespace cli {
namespace {

// The framework-wide prefix of the fallback variables, shared by every program
// built on this framework.
constexpr std::string_view kFrameworkPrefix = "CLI";
// Joined to the program's name first and to kFrameworkPrefix as the fallback: "my-app" reads
// MY_APP_COMPLETION_DESCRIPTIONS, then CLI_COMPLETION_DESCRIPTIONS.
constexpr std::string_view kDescriptionsSuffix = "COMPLETION_DESCRIPTIONS";
// The zsh and PowerShell scripts test for this same text, trailing space included, so a change
// here has to be made there too.
constexpr std::string_view kActiveHelpMarker = "_activeHelp_ ";
// The scripts append their traces to the same file. As the zsh and PowerShell scripts discard
// standard error, this file is where an error can still be seen during completion.
constexpr char kDebugFileVariable[] = "BASH_COMP_DEBUG_FILE";

// Where flag-value detection leaves the request.
struct FlagTarget {
  Flag* flag = nullptr;            // the flag whose value is being completed
  std::vector<std::string> typed;  // the typed words, without that flag's word
  std::string partial;             // the partial word, without "--name="
  base::Status status;             // a flag named that the command does not have
  bool named_in_partial = false;   // the partial word names the flag ("--name=", "-c=")
};

// A flag word: "--" and at least one more character, or "-" and a character other than "-".
bool IsFlagWord(std::string_view word) {
  // A bare "--" is too short for this test and fails the next one on its second character, so it
  // does not count as a flag.
  if (word.size() >= 3 && word.substr(0, 2) == "--") return true;
  return word.size() >= 2 && word[0] == '-' && word[1] != '-';
}

std::string Getenv(const std::string& name) {
  // A std::string must not be built from the null that getenv returns for an unset variable. Unset
  // and empty look the same to the callers.
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? "" : value;
}

// A flag named in the partial word ("--name=", "-abc=") or by the last typed word.
struct NamedFlag {
  std::string name;
  bool shorthand = false;  // a shorthand character rather than a long name
};

// "--=" names the flag with the empty name, which no command has.
std::optional<NamedFlag> NameInPartial(std::string_view partial) {
  // Without "=" the flag's name is still being typed, so there is no value to complete yet.
  const size_t equals = partial.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view before = partial.substr(0, equals);
  if (before.substr(0, 2) == "--") return NamedFlag{std::string(before.substr(2)), false};
  // In a group of shorthands the last one takes the value: "-abc=x" names "c".
  return NamedFlag{std::string(base::LastCharacter(before)), true};
}

std::optional<NamedFlag> NameInLastWord(const std::vector<std::string>& typed) {
  if (typed.empty()) return std::nullopt;
  const std::string& last = typed.back();
  // A word like "--out=x" already carries its value, so the partial word after it does not belong
  // to that flag.
  if (!IsFlagWord(last) || last.find('=') != std::string::npos) return std::nullopt;
  if (last.substr(0, 2) == "--") return NamedFlag{last.substr(2), false};
  return NamedFlag{std::string(base::LastCharacter(last)), true};
}

// Decides which flag, if any, takes the partial word as its value. For the partial word "--out=js"
// the partial becomes "js" and the typed words stay as they are. For "--out" typed last and the
// partial word "js", "--out" leaves the typed words, so that parsing does not meet a flag without
// its value. An unknown flag is recorded in status rather than reported at once, because the
// caller may still find a "--" that makes the word a plain argument.
FlagTarget DetectFlagValue(const Command& command, std::vector<std::string> typed, std::string partial) {
  FlagTarget target{nullptr, std::move(typed), std::move(partial), base::Status(), false};
  // With flag parsing off a word that begins with "-" is an ordinary argument, so the words pass
  // through unchanged.
  if (command.flag_parsing_off()) return target;
  target.named_in_partial = !target.partial.empty() && target.partial[0] == '-';
  const std::optional<NamedFlag> named =
      target.named_in_partial ? NameInPartial(target.partial) : NameInLastWord(target.typed);
  if (!named) return target;  // flag names, or an argument, are being completed
  const FlagList flags = command.MergedFlags();
  Flag* flag = named->shorthand ? FindShort(flags, named->name) : FindLong(flags, named->name);
  if (flag == nullptr) {
    target.status = base::MakeError("Subcommand '" + std::string(command.Name()) +
                                    "' does not support flag '" + named->name + "'");
    return target;
  }
  if (target.named_in_partial) {
    // Cuts at the first "=" only, so "--set=a=b" leaves "a=b". The search cannot fail, because
    // NameInPartial named the flag by finding that "=".
    target.partial.erase(0, target.partial.find('=') + 1);
  } else if (!flag->implied_value.empty()) {
    return target;  // a boolean takes no value
  } else {
    target.typed.pop_back();
  }
  target.flag = flag;
  return target;
}

bool HelpOrVersionGiven(const Command& command) {
  const FlagList flags = command.MergedFlags();
  for (const char* name : {"version", "help"}) {
    const Flag* flag = FindLong(flags, name);
    // The automatic mark is required, so a command's own flag called "help" or "version" does not
    // end completion.
    if (flag != nullptr && flag->automatic && flag->changed) return true;
  }
  return false;
}

void AddFlagNameCandidates(FlagList flags, std::string_view partial, std::vector<std::string>& out) {
  std::stable_sort(flags.begin(), flags.end(),
                   [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* flag : flags) {
    // A flag already on the line is not offered again, except a string array, which stays on
    // offer.
    if (flag->hidden || (flag->changed && flag->type != FlagType::kStringArray)) continue;
    const std::string long_form = "--" + flag->name;
    // The partial word "-" matches both forms of a flag, "--" only the long form, and "-o" only
    // the shorthand "o".
    if (long_form.compare(0, partial.size(), partial) == 0) out.push_back(long_form + "\t" + flag->usage);
    const std::string short_form = "-" + flag->shorthand;
    if (!flag->shorthand.empty() && short_form.compare(0, partial.size(), partial) == 0) {
      out.push_back(short_form + "\t" + flag->usage);
    }
  }
}

Completions FlagNameCompletions(const Command& command, std::string_view partial) {
  Completions completions{{}, kDirectiveNoFileComp};
  // Each call sorts its own list, so the inherited flags form one sorted run and the command's own
  // flags a second one after it.
  AddFlagNameCandidates(command.InheritedFlags(), partial, completions.candidates);
  AddFlagNameCandidates(command.OwnFlags(), partial, completions.candidates);
  const auto& candidates = completions.candidates;
  if (candidates.size() == 1 && !candidates[0].empty() && candidates[0].back() == '=') {
    completions.directive = kDirectiveNoSpace;
  }
  return completions;
}

// A local flag that is not also one of the command's persistent flags, given on the line.
bool LocalFlagGiven(const Command& command) {
  const auto& flags = command.Flags().flags();
  return std::any_of(flags.begin(), flags.end(), [&](const auto& flag) {
    return flag->changed && command.PersistentFlags().Lookup(flag->name) == nullptr;
  });
}

Completions ArgumentCompletions(const Command& command, const std::vector<std::string>& args,
                                std::string_view partial) {
  Completions completions;
  // Children are offered only while no argument and no local flag is given. AddChildCandidates
  // reports whether children exist, not whether one matched, so a partial word that matches no
  // child still turns file names off.
  if (args.empty() && !LocalFlagGiven(command) &&
      AddChildCandidates(command, partial, completions.candidates)) {
    completions.directive = kDirectiveNoFileComp;
  }
  return completions;
}

// A failure still produces an answer: default Completions go out, and AnswerRequest reports the
// message separately.
CompletionAnswer Failure(std::string message) {
  return CompletionAnswer{Completions{}, base::MakeError(std::move(message))};
}

bool DescriptionsWanted(const Command& request) {
  // The request word wins over both variables. After it comes the program's variable, where an
  // empty value counts as unset, and then the framework's; a value that ParseBool cannot read
  // leaves descriptions on.
  if (request.called_as() == kCompleteNoDescRequestWord) return false;
  const std::string_view program = request.Root().Name();
  std::string value = Getenv(EnvironmentName(program, kDescriptionsSuffix));
  if (value.empty()) value = Getenv(EnvironmentName(kFrameworkPrefix, kDescriptionsSuffix));
  return ParseBool(value).value_or(true);
}

bool ActiveHelpEnabled(const Command& request) {
  std::string value = Getenv(EnvironmentName(kFrameworkPrefix, kActiveHelpSuffix));
  // The program's variable is read only when the framework's is not "0", so it cannot turn back on
  // what the framework's turned off. Values other than "0", and unset variables, leave active help
  // on.
  if (value != "0") value = Getenv(EnvironmentName(request.Root().Name(), kActiveHelpSuffix));
  return value != "0";
}

// Writes the error line to standard error and appends it to the debug file, if one is named.
void ReportError(Command& request, const base::Error& error) {
  const std::string line = "[Debug] [Error] " + error.message + "\n";
  const char* path = std::getenv(kDebugFileVariable);
  if (path != nullptr && *path != '\0') {
    // Without blocking: a FIFO that no one reads fails to open (ENXIO) and
    // counts as a file that cannot be opened, instead of holding up the
    // shell that waits for the answer.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    // A file that cannot be opened is passed over; standard error gets the line in either case.
    if (fd >= 0) {
      WriteAll(fd, line);
      ::close(fd);
    }
  }
  WriteText(request.ErrOrStderr(), line);
}

base::Status AnswerRequest(Command& request, const std::vector<std::string>& words) {
  // The words are looked up from the root, because this command is itself only one member of the
  // tree it answers for.
  const CompletionAnswer answer = ComputeCompletions(request.Root(), words);
  if (!answer.status.ok()) ReportError(request, answer.status.error());
  WriteText(request.OutOrStdout(),
            FormatAnswer(answer.completions, DescriptionsWanted(request), ActiveHelpEnabled(request)));
  WriteText(request.ErrOrStderr(),
            "Completion ended with directive: " + DirectiveNames(answer.completions.directive) + "\n");
  return {};
}

}  // namespace

std::unique_ptr<Command> NewCompleteRequestCommand() {
  const std::string word(kCompleteRequestWord);
  auto request = std::make_unique<Command>(word + " [command-line]");
  // DescriptionsWanted tells the two names apart by called_as(), so the alias is what carries the
  // choice made when the script was generated.
  request->set_aliases({std::string(kCompleteNoDescRequestWord)});
  request->set_short("Request shell completion choices for the specified command-line");
  request->set_long(word + " is a special command that is used by the shell completion logic\n" +
                    "to request completion choices for the specified command-line.");
  request->set_hidden(true);
  // The words to complete may hold flags of other commands, such as "--out", which have to arrive
  // as text and not be parsed as flags of this command.
  request->set_flag_parsing_off(true);
  request->set_no_flags_in_use_line(true);
  // Guarantees the non-empty list that ComputeCompletions asserts and relies on when it takes the
  // last word.
  request->set_arg_rule(ArgRule::kAtLeastOne);
  request->set_handler(AnswerRequest);
  return request;
}

CompletionAnswer ComputeCompletions(Command& root, const std::vector<std::string>& words) {
  assert(!words.empty() && "the request command takes at least one word");
  const std::vector<std::string> typed(words.begin(), words.end() - 1);
  LookupResult found = FindCommand(root, typed);
  if (!found.status.ok()) return Failure("unable to find a command for arguments: " + FormatWordList(typed));
  Command& command = *found.command;
  // Has to come before DetectFlagValue, which looks flags up by name and would report a missing
  // automatic flag as unsupported.
  if (!command.flag_parsing_off()) DefineAutomaticFlags(command);
  FlagTarget target = DetectFlagValue(command, std::move(found.words), words.back());
  bool terminated = false;  // a "--" among the typed words ended flag parsing
  // With flag parsing off every typed word is an argument; otherwise the positional words found by
  // the parser replace this list.
  std::vector<std::string> args = target.typed;
  if (!command.flag_parsing_off()) {
    base::Result<ParsedWords> parsed = ParseFlags(command.MergedFlags(), target.typed);
    // The partial word is not among the typed words, so the flag that it
    // names is the first thing wrong, whatever follows in the typed words.
    if (!parsed && !target.status.ok() && target.named_in_partial)
      return CompletionAnswer{{}, std::move(target.status)};
    if (!parsed) {
      return Failure("Error while parsing flags from args " + FormatWordList(target.typed) + ": " +
                     parsed.error().message);
    }
    terminated = parsed->terminated;
    args = std::move(parsed->positional);
  }
  // "--nope=x" ends here as an error, but after a typed "--" the same word is an argument and its
  // status is ignored.
  if (!target.status.ok() && !terminated) return CompletionAnswer{Completions{}, std::move(target.status)};
  if (terminated) {
    // After "--" no flag value is completed: the partial word, as typed, is an argument.
    target.flag = nullptr;
    target.partial = words.back();
  }
  // Once help or version is on the line nothing is offered, file names included.
  if (HelpOrVersionGiven(command)) return CompletionAnswer{Completions{{}, kDirectiveNoFileComp}, {}};
  const std::string& partial = target.partial;
  Completions completions;
  // A partial word with both "-" and "=" gets past this test without a flag only when flag parsing
  // is off, and is then completed as an argument.
  if (target.flag == nullptr && !terminated && !partial.empty() && partial[0] == '-' &&
      partial.find('=') == std::string::npos) {
    completions = FlagNameCompletions(command, partial);
    // With parsing on, the flag names are the whole answer. With it off the word could also be an
    // argument, so the command's completion function may add to them.
    if (!command.flag_parsing_off()) return CompletionAnswer{std::move(completions), {}};
  } else if (target.flag == nullptr) {
    completions = ArgumentCompletions(command, args, partial);
  }
  if (target.flag == nullptr && command.completion()) {
    Completions more = command.completion()(command, args, partial);
    completions.candidates.insert(completions.candidates.end(), more.candidates.begin(),
                                  more.candidates.end());
    // The candidates of both sources are joined, but the directive is replaced: if children had
    // set kDirectiveNoFileComp and the function returns 0, file names are allowed again.
    completions.directive = more.directive;
  }
  return CompletionAnswer{std::move(completions), {}};
}

bool AddChildCandidates(const Command& command, std::string_view partial,
                        std::vector<std::string>& candidates) {
  bool any = false;
  for (const Command* child : command.SortedChildren()) {
    if (!child->IsListed() && child != command.help_command()) continue;
    any = true;
    // A name shorter than the partial word cannot match, since substr stops at its end; an empty
    // partial word matches every name.
    if (child->Name().substr(0, partial.size()) == partial) {
      candidates.push_back(std::string(child->Name()) + "\t" + child->short_description());
    }
  }
  return any;
}

std::string FormatAnswer(const Completions& completions, bool descriptions, bool active_help) {
  std::string out;
  for (std::string_view candidate : completions.candidates) {
    if (!active_help && candidate.substr(0, kActiveHelpMarker.size()) == kActiveHelpMarker) continue;
    // Without a tab find returns npos, and substr then keeps the whole candidate; the cut at the
    // line feed below works the same way.
    if (!descriptions) candidate = candidate.substr(0, candidate.find('\t'));
    // The scripts split the answer at line feeds, so a second line would be taken for another
    // candidate.
    candidate = TrimSpace(candidate.substr(0, candidate.find('\n')));
    out.append(candidate);
    out += '\n';
  }
  // The directive has to be the last line, which is where the scripts look for it. Without
  // candidates, directive 4 gives just ":4".
  return out + ":" + std::to_string(completions.directive) + "\n";
}

std::string DirectiveNames(int directive) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {kDirectiveError, "ShellCompDirectiveError"},
      {kDirectiveNoSpace, "ShellCompDirectiveNoSpace"},
      {kDirectiveNoFileComp, "ShellCompDirectiveNoFileComp"},
      {kDirectiveFilterFileExt, "ShellCompDirectiveFilterFileExt"},
      {kDirectiveFilterDirs, "ShellCompDirectiveFilterDirs"},
      {kDirectiveKeepOrder, "ShellCompDirectiveKeepOrder"},
  };
  // The highest named bit is 32, so 63 still has a name for each of its bits and 64 is the first
  // value that does not.
  if (directive >= 64) return "ERROR: unexpected ShellCompDirective value: " + std::to_string(directive);
  std::string names;
  for (const auto& [bit, name] : kNames) {
    // The names come out in table order: 6 has the bits 2 and 4 and gives
    // "ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp".
    if ((directive & bit) == 0) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names.empty() ? "ShellCompDirectiveDefault" : names;
}

std::string EnvironmentName(std::string_view prefix, std::string_view suffix) {
  std::string text(prefix);
  text += '_';
  text += suffix;
  std::string_view rest = text;
  std::string name;
  while (!rest.empty()) {
    size_t size = 0;
    char32_t rune = base::DecodeRune(rest, size);
    rest.remove_prefix(size);
    // Raises ASCII letters only. "my-app" with "ACTIVE_HELP" gives "MY_APP_ACTIVE_HELP".
    if (rune >= 'a' && rune <= 'z') rune -= 'a' - 'A';
    const bool kept = (rune >= 'A' && rune <= 'Z') || (rune >= '0' && rune <= '9') || rune == '_';
    // The kept characters are all ASCII, so narrowing the rune to char loses nothing.
    name += kept ? static_cast<char>(rune) : '_';
  }
  return name;
}

}  // namespace cli
