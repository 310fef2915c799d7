/*
 * Builds one manual page as a roff string, section by section in a fixed order. Each section
 * function reads the command tree or the shared page set and returns finished markup; no state is
 * kept between calls. Text is escaped first and wrapped in fonts and requests afterwards, since
 * escaping finished markup would print its backslashes. Every section that is not empty ends with
 * a line feed, because a roff request is only recognised at the start of a line. The list of page
 * names decides whether a subcommand gets a reference or a full description.
 */
#include "man/man_page.h"

#include <algorithm>
#include <regex>

#include "cli/command.h"
#include "cli/flag.h"
#include "cli/help/help.h"
#include "cli/text.h"

namespace man {
namespace {

constexpr size_t kMaxFooterVersion = 20;

// The closing sequence returns to roman, not to the previous font, so bold and italic pieces are
// joined side by side and not nested.
std::string Bold(std::string_view text) { return "\\fB" + EscapeLiteral(text) + "\\fR"; }
std::string Italic(std::string_view text) { return "\\fI" + Escape(text) + "\\fR"; }

// Keeps empty lines, which Paragraphs needs as separators: "a\n\nb" gives "a", "" and "b". An
// empty text gives one empty line, since the loop also runs when start equals the size.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Runs of spaces give no empty words: "  -o  x" gives "-o" and "x". Only the space separates; a
// tab or a line feed stays inside its word.
std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// A line of the usage: the command path in bold, then the rest of the use
// line, with a bracketed placeholder ([flags], [command]) in italics.
std::string UseLineMarkup(std::string_view path, std::string_view rest) {
  std::string out = Bold(path);
  for (const std::string& word : SplitWords(rest)) {
    out += ' ';
    // The brackets stay roman and only the word between them is italic. A bare "[]" has nothing to
    // set and is printed as it is.
    if (word.size() > 2 && word.front() == '[' && word.back() == ']') {
      out += "[" + Italic(word.substr(1, word.size() - 2)) + "]";
    } else {
      out += Escape(word);
    }
  }
  return out;
}

// The command's line of the usage text: its use line when it runs, else its
// path and "[command]".
std::string UseLineMarkup(const cli::Command& command) {
  const std::string path = command.CommandPath();
  if (!command.Runnable()) return UseLineMarkup(path, "[command]");
  const std::string line = cli::UseLine(command);
  // Relies on the use line starting with the command path: "pemwright server [flags]" leaves "
  // [flags]", whose leading space SplitWords drops. A use line shorter than the path would make
  // substr throw.
  return UseLineMarkup(path, std::string_view(line).substr(path.size()));
}

// A description: paragraphs separated by empty lines; a paragraph whose
// lines all start with a tab is a command to type, set as literal lines.
std::string Paragraphs(std::string_view text) {
  std::string out;
  std::vector<std::string> paragraph;
  // Called at each empty line and once more after the last line, which no empty line follows.
  // Doing nothing for an empty paragraph makes several empty lines in a row count as one break.
  const auto flush = [&] {
    if (paragraph.empty()) return;
    const bool literal = std::all_of(paragraph.begin(), paragraph.end(),
                                     [](const std::string& line) { return line.starts_with('\t'); });
    if (literal) {
      out += ".PP\n.RS 4\n.nf\n";
      // The leading tab is cut off because .RS already indents the block; .nf keeps the line
      // breaks.
      for (const std::string& line : paragraph) out += EscapeLiteral(std::string_view(line).substr(1)) + "\n";
      out += ".fi\n.RE\n";
    } else {
      out += ".PP\n";
      // Trimmed because roff breaks the line before text that starts with a space, even in fill
      // mode.
      for (const std::string& line : paragraph) out += Escape(cli::TrimSpace(line)) + "\n";
    }
    paragraph.clear();
  };
  for (const std::string& line : SplitLines(cli::TrimRightSpace(text))) {
    if (cli::TrimSpace(line).empty()) {
      flush();
    } else {
      paragraph.push_back(line);
    }
  }
  flush();
  return out;
}

std::string Description(const cli::Command& command) {
  return command.long_description().empty() ? command.short_description() : command.long_description();
}

// The help listing's line for one flag, split where the help output puts
// its column: names and type word on the left, usage and default on the right.
std::string FlagEntry(const cli::Flag& flag) {
  // FlagListing takes a list, so the flag is wrapped in a list of one; the list holds non-const
  // pointers, hence the cast.
  cli::Flag* const one[] = {const_cast<cli::Flag*>(&flag)};
  const std::string line(
      cli::TrimRightSpace(cli::FlagListing(cli::FlagList(std::begin(one), std::end(one)))));
  const std::string_view trimmed = cli::TrimSpace(line);
  // Three spaces mark the gap between the columns, while the single spaces within the names do not
  // match. The line is trimmed first, or its indentation could be taken for the gap. Without a gap
  // the whole line is the left part and the right part stays empty.
  const size_t column = trimmed.find("   ");
  const std::string_view left = trimmed.substr(0, column);
  std::string right(column == std::string_view::npos ? "" : cli::TrimSpace(trimmed.substr(column)));
  // Removes the indentation of continuation lines, which roff would otherwise take as a forced
  // break.
  right = std::regex_replace(right, std::regex("\n +"), "\n");

  std::string tag;
  for (std::string word : SplitWords(left)) {
    if (!tag.empty()) tag += ' ';
    // The comma is taken off and put back outside the font change, so "-o," becomes a bold "-o"
    // and a roman comma. Words without a leading hyphen, such as the type word, are italic.
    const bool comma = word.ends_with(',');
    if (comma) word.pop_back();
    tag += word.starts_with('-') ? Bold(word) : Italic(word);
    if (comma) tag += ',';
  }
  return ".TP\n" + tag + "\n" + Escape(right) + "\n";
}

// Filters and sorts a copy, so the page order does not depend on the order of definition and
// hidden flags stay out of every section that lists flags.
std::string FlagEntries(const cli::FlagList& flags) {
  cli::FlagList sorted;
  std::copy_if(flags.begin(), flags.end(), std::back_inserter(sorted),
               [](const cli::Flag* flag) { return !flag->hidden; });
  std::sort(sorted.begin(), sorted.end(),
            [](const cli::Flag* a, const cli::Flag* b) { return a->name < b->name; });
  std::string out;
  for (const cli::Flag* flag : sorted) out += FlagEntry(*flag);
  return out;
}

bool HasPage(const std::vector<std::string>& pages, const std::string& name) {
  return std::find(pages.begin(), pages.end(), name) != pages.end();
}

std::string PageReference(std::string_view page) { return Bold(page) + "(1)"; }

std::string Header(const cli::Command& command, const PageSet& set) {
  std::string title = PageName(command);
  // The parameter is unsigned char because toupper is undefined for negative char values other
  // than EOF.
  std::transform(title.begin(), title.end(), title.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The version text starts with the build date when the build stamped it.
  std::smatch date;
  std::string day;
  // A version that starts with YYYY.MM.DD gives YYYY-MM-DD; any other leaves the day empty.
  if (std::regex_search(set.version, date, std::regex("^([0-9]{4})\\.([0-9]{2})\\.([0-9]{2})"))) {
    day = date[1].str() + "-" + date[2].str() + "-" + date[3].str();
  }
  // The footer has room for a short version text only; a stamped one, with
  // its forty-digit revision, would run into the date.
  std::string source(command.Root().Name());
  if (!set.version.empty() && set.version.size() <= kMaxFooterVersion) source += " " + set.version;
  // The quotes keep an empty day as an argument of its own; without them the source text would
  // move into the date's place.
  return ".TH " + EscapeLiteral(title) + " 1 \"" + EscapeLiteral(day) + "\" \"" + EscapeLiteral(source) +
         "\" \"User Commands\"\n";
}

std::string NameSection(const cli::Command& command) {
  // The escaped hyphen between name and description is the separator that whatis and apropos
  // indexers look for.
  return ".SH NAME\n" + EscapeLiteral(PageName(command)) + " \\- " + Escape(command.short_description()) +
         "\n";
}

std::string SynopsisSection(const cli::Command& command) {
  std::vector<std::string> lines;
  const std::string path = command.CommandPath();
  if (command.Runnable()) {
    lines.push_back(UseLineMarkup(command));
    // The same line with each alias in place of the name.
    const std::string line = cli::UseLine(command);
    // Keeps the space before the name: "pemwright server" without the six letters of "server" is
    // "pemwright ", ready for an alias. For the root, path and name are equal and nothing remains.
    const std::string parent_path = path.substr(0, path.size() - command.Name().size());
    for (const std::string& alias : command.aliases()) {
      lines.push_back(UseLineMarkup(parent_path + alias, std::string_view(line).substr(path.size())));
    }
  }
  // A command that both runs and has listed children gets this line besides its own use line.
  if (command.HasListedChildren()) lines.push_back(UseLineMarkup(path, "[command]"));
  std::string out = ".SH SYNOPSIS\n";
  // Without .br, fill mode would run the usage lines together.
  for (size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? ".br\n" : "") + lines[i] + "\n";
  return out;
}

std::string DescriptionSection(const cli::Command& command) {
  std::string out = ".SH DESCRIPTION\n" + Paragraphs(Description(command));
  if (!command.aliases().empty()) {
    const std::string parent_path = command.parent() == nullptr ? "" : command.parent()->CommandPath() + " ";
    out += ".PP\nAlso called as";
    for (size_t i = 0; i < command.aliases().size(); ++i) {
      out += (i > 0 ? ", " : " ") + Bold(parent_path + command.aliases()[i]);
    }
    out += ".\n";
  }
  return out;
}

// Subcommands with a page of their own, and the built-in help, get one
// entry each; any other subcommand is described in full in a subsection.
std::string CommandsSection(const cli::Command& command, const std::vector<std::string>& pages) {
  std::vector<const cli::Command*> entries;
  std::vector<const cli::Command*> subsections;
  for (const cli::Command* child : command.SortedChildren()) {
    // Unlisted children are skipped, except the help command, which is shown even when it is not
    // listed.
    if (!child->IsListed() && child != command.help_command()) continue;
    const bool own_page = HasPage(pages, PageName(*child));
    (own_page || child == command.help_command() ? entries : subsections).push_back(child);
  }
  // Returning nothing leaves out the heading too.
  if (entries.empty() && subsections.empty()) return "";
  std::string out = ".SH COMMANDS\n";
  for (const cli::Command* child : entries) {
    // The full stop is added here, so a short description that ended with one would show two.
    out += ".TP\n" + UseLineMarkup(*child) + "\n" + Escape(child->short_description()) + ".";
    if (HasPage(pages, PageName(*child))) out += " See " + PageReference(PageName(*child)) + ".";
    out += "\n";
  }
  // These commands have no page to refer to, so their description and own flags are given here;
  // their own children are not visited.
  for (const cli::Command* child : subsections) {
    out += ".SS \"" + EscapeLiteral(cli::UseLine(*child)) + "\"\n" + Paragraphs(Description(*child));
    const cli::FlagList flags = child->OwnFlags();
    if (!flags.empty()) out += ".PP\nOptions:\n" + FlagEntries(flags);
  }
  return out;
}

std::string OptionsSection(const cli::Command& command) {
  std::string out = ".SH OPTIONS\n" + FlagEntries(command.OwnFlags());
  const cli::FlagList inherited = command.InheritedFlags();
  if (!inherited.empty()) out += ".SS \"Options inherited from parent commands\"\n" + FlagEntries(inherited);
  return out;
}

// The title goes in unescaped, so the caller supplies any quotes it needs.
std::string EntriesSection(std::string_view title, const std::vector<Entry>& entries, bool literal_tags) {
  std::string out = ".SH " + std::string(title) + "\n";
  for (const Entry& entry : entries) {
    out += ".TP\n" + (literal_tags ? Italic(entry.tag) : Bold(entry.tag)) + "\n" + Escape(entry.text) + "\n";
  }
  return out;
}

std::string ExamplesSection(const std::vector<Example>& examples) {
  std::string out = ".SH EXAMPLES\n";
  for (const Example& example : examples) {
    out += ".PP\n" + Escape(example.what) + "\n.PP\n.RS 4\n.nf\n" + EscapeLiteral(example.command) +
           "\n.fi\n.RE\n";
  }
  return out;
}

std::string SeeAlsoSection(const cli::Command& command, const std::vector<std::string>& pages) {
  std::vector<std::string> others;
  for (const std::string& page : pages) {
    if (page != PageName(command)) others.push_back(page);
  }
  std::string out = ".SH \"SEE ALSO\"\n";
  for (size_t i = 0; i < others.size(); ++i) {
    // .BR alternates bold and roman and joins its arguments without a space, so the reference
    // prints as name(1). The comma belongs to the roman argument and is left out after the last
    // name.
    out += ".BR " + EscapeLiteral(others[i]) + " (1)" + (i + 1 < others.size() ? "," : "") + "\n";
  }
  return out;
}

}  // namespace

// File names, the build's check and the lookups in the page list all use this form, so a change
// here has to reach the build's expected names as well.
std::string PageName(const cli::Command& command) {
  std::string name = command.CommandPath();
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::string Escape(std::string_view text) {
  std::string out;
  // Starts as true because the text may be placed at the start of an output line: ".lock" becomes
  // "\&.lock". Elsewhere the added sequence has no width and does not show.
  bool line_start = true;
  for (const char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

std::string EscapeLiteral(std::string_view text) {
  std::string out;
  // Hyphens are replaced after Escape, whose own sequences contain none. In the other order Escape
  // would turn the backslash of each "\-" into "\e" and print it.
  for (const char c : Escape(text)) {
    if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string RenderPage(const cli::Command& command, const PageSet& set,
                       const std::vector<std::string>& pages) {
  std::string out = Header(command, set);
  out += NameSection(command);
  out += SynopsisSection(command);
  out += DescriptionSection(command);
  out += CommandsSection(command, pages);
  out += OptionsSection(command);
  out += EntriesSection("\"EXIT STATUS\"", set.exit_statuses, false);
  out += EntriesSection("FILES", set.files, true);
  // Must directly follow the FILES entries to belong to that section; .PP ends the indentation of
  // the last entry.
  if (!set.files_note.empty()) out += ".PP\n" + Escape(set.files_note) + "\n";
  out += ExamplesSection(set.examples);
  out += SeeAlsoSection(command, pages);
  return out;
}

}  // namespace man
