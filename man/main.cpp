// Writes the manual pages of pemwright into a directory, one per command:
//
//   pemwright_man DIR PAGE...
//
// PAGE names every page that the build expects (pemwright, pemwright-issuer,
// ...). The set comes from the command tree; the run fails when it differs
// from the expected names, so the build's list of pages cannot fall behind
// the program.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/completion/command.h"
#include "cli/flag.h"
#include "cli/help/command.h"
#include "cli/run.h"
#include "cmd/root.h"
#include "man/man_page.h"

namespace {

// The framework attaches its `help` and `completion` commands when it runs a
// command line; the pages describe the tree as a run sees it.
void AttachBuiltins(cli::Command& root) {
  // AddCommand's result is registered as the help command as well, because the COMMANDS section
  // recognises help by comparing each child with help_command(), even when help is not a listed
  // command.
  root.set_help_command(&root.AddCommand(cli::NewHelpCommand(root)));
  root.AddCommand(cli::NewCompletionCommand(root));
}

// Goes down the whole tree, each parent before its children. RenderPage expects the automatic
// flags to be defined already, so this has to run after AttachBuiltins; otherwise help and
// completion would be described without theirs.
void DefineAutomaticFlagsBelow(cli::Command& command) {
  cli::DefineAutomaticFlags(command);
  for (const auto& child : command.children()) DefineAutomaticFlagsBelow(*child);
}

// Reads the default from the flag definition, so that the FILES note quotes the value the program
// uses. An unknown name gives an empty string and no error, so renaming a flag means changing the
// callers here too.
std::string FlagDefault(const cli::Command& root, std::string_view name) {
  const cli::Flag* flag = root.PersistentFlags().Lookup(name);
  return flag == nullptr ? "" : flag->default_text;
}

// Collects what is the same on every page; one set is handed to each RenderPage call, so a
// sentence changed here changes on all of them. Only the version and the two flag defaults come
// from the tree. The rest is fixed text that has to follow the program's behaviour by hand.
man::PageSet Pages(const cli::Command& root) {
  man::PageSet set;
  set.version = root.version();
  set.exit_statuses = {
      {"0", "Success; also after help, the version line and a completion answer."},
      {"1",
       "An error: \"Error:\" and its text, then the command's usage, are written on standard "
       "error, and the same text once more as a timestamped log line."},
  };
  set.files = {
      {"DIR/CN.cert.pem",
       "The new certificate, one CERTIFICATE block in PEM. A new file is created with mode 0666 less "
       "the umask."},
      {"DIR/CN.key.pem",
       "The new certificate's private key, one RSA PRIVATE KEY block in PEM. A new file is created with "
       "mode 0600 less the umask."},
      {"DIR/.pemwright.lock",
       "An empty file that every run writing in DIR locks before it renames its files into place, so that "
       "runs at the same time never mix their pairs, whatever they may do with DIR itself. Made by the "
       "first run, readable by all, and left there. Anything but a regular file at that name fails the "
       "run before a key is made; a run that waits for the lock says so after about a second and may be "
       "interrupted meanwhile, leaving the old files."},
  };
  // Printed as one paragraph after the FILES entries; it explains the DIR and CN that stand in
  // their tags.
  set.files_note =
      "DIR is the output directory (--outputDir, default \"" + FlagDefault(root, "outputDir") +
      "\") and CN the common name (--commonName, default \"" + FlagDefault(root, "commonName") +
      "\"), to which client appends \"-client\". A certificate file that exists already keeps "
      "its owner and mode and has its contents replaced, except another user's file in a sticky "
      "folder that anyone may write, which is replaced by a new one. A key file that exists "
      "already keeps its group and its owner's and group's permission bits only when it belongs "
      "to the caller and has no other name, and never permission bits for others; any other file "
      "there is replaced by a new one. A link that another user owns in a sticky folder that "
      "anyone may write is not followed, at either output path or on the way to DIR, whatever "
      "the kernel's protected_symlinks setting.";
  // Commands are set without filling, so the backslash, the line break and the four spaces of the
  // server example appear on the page as written here.
  set.examples = {
      {"Make a self-signed CA, valid for 10 years: my-ca.cert.pem and my-ca.key.pem in the current "
       "directory.",
       "pemwright issuer -n my-ca -o ."},
      {"Make a server certificate signed by that CA, valid for 365 days, for two DNS names and two IP "
       "addresses: web.cert.pem and web.key.pem.",
       "pemwright server -c my-ca.cert.pem -k my-ca.key.pem -o . \\\n"
       "    -n web -d web.internal -d localhost -i 10.0.0.5 -i ::1"},
      {"Make a client certificate signed by that CA: alice-client.cert.pem and alice-client.key.pem.",
       "pemwright client -c my-ca.cert.pem -k my-ca.key.pem -o . -n alice"},
  };
  return set;
}

}  // namespace

// Builds the tree, checks the page names, then writes the files, so a mismatch leaves the
// directory untouched. The status is 2 for wrong usage and 1 for a mismatch or a failed write;
// pages written before a failed one stay.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " DIR PAGE...\n";
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<std::string> expected(argv + 2, argv + argc);

  const std::unique_ptr<cli::Command> root = cmd::NewRootCommand();
  // The order matters: built-ins first, then flags for the whole tree, and only then the list of
  // commands and their pages.
  AttachBuiltins(*root);
  DefineAutomaticFlagsBelow(*root);
  std::vector<const cli::Command*> commands = {root.get()};
  // Only the root and its listed direct children get a page. Commands further down are described
  // on their parent's page by CommandsSection.
  for (const cli::Command* child : root->SortedChildren()) {
    if (child->IsListed()) commands.push_back(child);
  }
  std::vector<std::string> pages;
  pages.reserve(commands.size());
  for (const cli::Command* command : commands) pages.push_back(man::PageName(*command));
  // The comparison includes the order: the build has to name the root first and then the children
  // as SortedChildren returns them. The right names in another order fail as well, and the message
  // prints both lists for comparison.
  if (pages != expected) {
    std::cerr << argv[0] << ": the command tree has the pages";
    for (const std::string& page : pages) std::cerr << ' ' << page;
    std::cerr << "; the build expects";
    for (const std::string& page : expected) std::cerr << ' ' << page;
    std::cerr << '\n';
    return 1;
  }

  const man::PageSet set = Pages(*root);
  for (const cli::Command* command : commands) {
    // The command "pemwright server" becomes DIR/pemwright-server.1. Opening the file does not
    // create DIR, so the directory must exist.
    const std::string path = dir + "/" + man::PageName(*command) + ".1";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << man::RenderPage(*command, set, pages);
    // One test covers the open, the write and the flush, because a stream that failed to open
    // stays failed through the later calls. Flushing here matters: the destructor would also write
    // the buffer out, but could not report an error.
    if (!file.flush()) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
