/*
 * Builds the help, usage, version and error texts as strings and writes nothing out itself.
 * HelpText puts the description before UsageText, which joins the header, the commands, the two
 * flag lists and the help topics. Each section begins with its own line feeds and ends without
 * one, so a section that does not apply can be left out as an empty string; UsageText adds the
 * final line feed.
 */
#include "cli/help/help.h"

#include <algorithm>
#include <iterator>

#include "base/quote.h"
#include "cli/command.h"
#include "cli/text.h"

namespace cli {
namespace {

constexpr size_t kMinimumNamePadding = 11;
constexpr size_t kMinimumPathPadding = 11;

// Appends `text` with `indent` spaces after each of its line feeds.
void AppendIndented(std::string& out, std::string_view text, size_t indent) {
  for (const char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

bool HasVisible(const FlagList& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const Flag* flag) { return !flag->hidden; });
}

// The type word and the usage text: a word in backquotes inside the usage
// names the type and loses its backquotes; otherwise the type name, none for
// a boolean.
std::pair<std::string, std::string> TypeWordAndUsage(const Flag& flag) {
  // For the usage "write to `file` now" the word is "file" and the text becomes "write to file
  // now". A single backquote has no partner, so the usage then stays as it is.
  const size_t open = flag.usage.find('`');
  const size_t close = open == std::string::npos ? open : flag.usage.find('`', open + 1);
  if (close != std::string::npos) {
    std::string word = flag.usage.substr(open + 1, close - open - 1);
    std::string usage = flag.usage.substr(0, open) + word + flag.usage.substr(close + 1);
    return {std::move(word), std::move(usage)};
  }
  if (flag.type == FlagType::kBool) return {"", flag.usage};
  return {std::string(TypeName(flag.type)), flag.usage};
}

std::string ImpliedValuePart(const Flag& flag) {
  if (flag.implied_value.empty()) return "";
  switch (flag.type) {
    case FlagType::kString: return "[=\"" + flag.implied_value + "\"]";
    // Naming a boolean flag without a value normally means true, so only another implied value is
    // worth showing.
    case FlagType::kBool: return flag.implied_value == "true" ? "" : "[=" + flag.implied_value + "]";
    case FlagType::kStringArray: return "[=" + flag.implied_value + "]";
  }
  return "";
}

// Decides from the default text, not the current value, so help stays the same after the command
// line has changed a flag. "[]" is how ValueText writes an empty list.
bool DefaultIsZero(const Flag& flag) {
  switch (flag.type) {
    case FlagType::kString: return flag.default_text.empty();
    case FlagType::kBool: return flag.default_text.empty() || flag.default_text == "false";
    case FlagType::kStringArray: return flag.default_text == "[]";
  }
  return true;
}

std::string DefaultPart(const Flag& flag) {
  if (DefaultIsZero(flag)) return "";
  // Only strings are quoted, as the text form of a list already has its brackets.
  if (flag.type == FlagType::kString) return " (default " + base::Quote(flag.default_text) + ")";
  return " (default " + flag.default_text + ")";
}

std::string UsageHeader(const Command& command) {
  std::string out = "Usage:";
  if (command.Runnable()) out += "\n  " + UseLine(command);
  if (command.HasListedChildren()) out += "\n  " + command.CommandPath() + " [command]";
  if (!command.aliases().empty()) {
    out += "\n\nAliases:\n  " + std::string(command.Name());
    for (const std::string& alias : command.aliases()) out += ", " + alias;
  }
  if (!command.example().empty()) out += "\n\nExamples:\n" + command.example();
  return out;
}

std::string CommandsSection(const Command& command) {
  size_t width = kMinimumNamePadding;
  // Measures all children, even those not shown below, so a long unlisted name also widens the
  // column. A lone child "get" is padded to 11 characters, then one space follows.
  for (const auto& child : command.children()) width = std::max(width, child->Name().size());
  std::string out = "\n\nAvailable Commands:";
  for (const Command* child : command.SortedChildren()) {
    // The help command is shown even if it does not count as listed.
    if (!child->IsListed() && child->Name() != "help") continue;
    out += "\n  " + PadRight(child->Name(), width) + " " + child->short_description();
  }
  return out;
}

std::string FlagsSection(std::string_view title, const FlagList& flags) {
  if (!HasVisible(flags)) return "";
  // The listing ends with a line feed, which is trimmed because the next section or UsageText
  // brings its own.
  return "\n\n" + std::string(title) + "\n" + std::string(TrimRightSpace(FlagListing(flags)));
}

std::string HelpTopicsSection(const Command& command) {
  const auto& children = command.children();
  if (std::none_of(children.begin(), children.end(),
                   [](const auto& child) { return child->IsAdditionalHelpTopic(); })) {
    return "";
  }
  size_t width = kMinimumPathPadding;
  // As in the commands section, the width covers all children, but here it is the full path that
  // is measured and printed.
  for (const auto& child : children) width = std::max(width, child->CommandPath().size());
  std::string out = "\n\nAdditional help topics:";
  for (const Command* child : command.SortedChildren()) {
    if (!child->IsAdditionalHelpTopic()) continue;
    out += "\n  " + PadRight(child->CommandPath(), width) + " " + child->short_description();
  }
  return out;
}

}  // namespace

std::string HelpText(const Command& command) {
  const std::string& description =
      command.long_description().empty() ? command.short_description() : command.long_description();
  std::string out(TrimRightSpace(description));
  if (!out.empty()) out += "\n\n";
  // A command that cannot run and has no children gets its description alone, with the empty line
  // after it.
  if (command.Runnable() || !command.children().empty()) out += UsageText(command);
  return out;
}

std::string UsageText(const Command& command) {
  std::string out = UsageHeader(command);
  const bool listed_children = command.HasListedChildren();
  if (listed_children) out += CommandsSection(command);
  out += FlagsSection("Flags:", command.OwnFlags());
  out += FlagsSection("Global Flags:", command.InheritedFlags());
  out += HelpTopicsSection(command);
  // The hint makes sense only with a list of commands above it, so both depend on the same test.
  if (listed_children) {
    out += "\n\nUse \"" + command.CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string UseLine(const Command& command) {
  std::string line = command.use();
  // The parent contributes its whole path and the command its own use line: under the path "app",
  // the use "get [name]" gives "app get [name]".
  if (command.parent() != nullptr) line = command.parent()->CommandPath() + " " + line;
  if (command.no_flags_in_use_line()) return line;
  // A use line that already places "[flags]" itself keeps it there and does not get a second one.
  if (HasVisible(command.MergedFlags()) && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string FlagListing(const FlagList& flags) {
  // Filtering into a new list lets the sort below reorder pointers without touching the caller's
  // list.
  FlagList shown;
  std::copy_if(flags.begin(), flags.end(), std::back_inserter(shown),
               [](const Flag* flag) { return !flag->hidden; });
  std::stable_sort(shown.begin(), shown.end(),
                   [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* flag : shown) {
    auto [type_word, usage] = TypeWordAndUsage(*flag);
    // Both forms put 8 characters before the long name, so with one-byte shorthands the names line
    // up whether or not a flag has one.
    std::string left =
        flag->shorthand.empty() ? "      --" + flag->name : "  -" + flag->shorthand + ", --" + flag->name;
    if (!type_word.empty()) left += " " + type_word;
    left += ImpliedValuePart(*flag);
    // The column is known only after all left parts are measured, hence one pass to collect and a
    // second to write.
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), usage + DefaultPart(*flag));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left;
    // Pads to the widest left part plus 3. With "  -h, --help" (12) and "      --name string"
    // (19), the first gets 19 - 12 + 3 = 10 spaces, so both usage texts start after 22 characters.
    out.append(width - left.size() + 3, ' ');
    // The same width + 3 is the indent for further lines of a usage text, so they start under its
    // first line.
    AppendIndented(out, right, width + 3);
    out += '\n';
  }
  return out;
}

std::string VersionLine(const Command& command) {
  return std::string(command.Name()) + " version " + command.version() + "\n";
}

std::string LookupErrorText(const Command& command, const base::Error& error) {
  // ErrorLine already ends with a line feed, so the pointer starts on a line of its own.
  return ErrorLine(error) + "Run '" + command.CommandPath() + " --help' for usage.\n";
}

std::string ErrorLine(const base::Error& error) { return "Error: " + error.message + "\n"; }

}  // namespace cli
