// Manual pages in roff (man macros) rendered from the command tree and the
// same texts that make the help output, so the pages cannot drift from it.
#ifndef PEMWRIGHT_MAN_MAN_PAGE_H_
#define PEMWRIGHT_MAN_MAN_PAGE_H_

#include <string>
#include <string_view>
#include <vector>

namespace cli {
class Command;
}

namespace man {

// One command line of the EXAMPLES section: what it does, then the command
// as the user types it (may continue over several lines with a backslash).
struct Example {
  std::string what;
  std::string command;
};

// A tagged paragraph: a term (an exit status, a path) and what it means.
struct Entry {
  std::string tag;
  std::string text;
};

// What every page shares besides its command.
struct PageSet {
  std::string version;               // the program's version text
  std::vector<Entry> exit_statuses;  // EXIT STATUS
  std::vector<Entry> files;          // FILES: tags are paths
  std::string files_note;            // FILES: a paragraph after the paths
  std::vector<Example> examples;     // EXAMPLES
};

// The file name of a command's page without its section: the command path
// with hyphens for spaces (pemwright-server).
std::string PageName(const cli::Command& command);

// The page of `command`, whose automatic flags must already be defined.
// `pages` names every page of the set, for SEE ALSO and for pointing from a
// subcommand's entry to its own page.
std::string RenderPage(const cli::Command& command, const PageSet& set,
                       const std::vector<std::string>& pages);

// Text made safe for roff in fill mode: backslashes printed as such, and a
// line that starts with a period or an apostrophe (a request) kept as text.
std::string Escape(std::string_view text);

// As Escape, and every hyphen written as a minus sign: for option and
// command names, paths and command lines, which are copied and pasted.
std::string EscapeLiteral(std::string_view text);

}  // namespace man

#endif  // PEMWRIGHT_MAN_MAN_PAGE_H_
