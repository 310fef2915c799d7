// Manual pages of a test-built tree: text that roff would take for requests
// or escapes, the parts that only some commands have, and the flag entries
// taken from the help listing. The program's own pages are checked through
// groff and man by tests/install/man_pages.sh.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "cli/command.h"
#include "cli/run.h"
#include "man/man_page.h"

namespace {

base::Status Nothing(cli::Command&, const std::vector<std::string>&) { return {}; }

TEST(ManEscapeTest, RoffRequestsAndEscapesStayText) {
  struct Row {
    const char* name;
    const char* text;
    const char* escaped;
    const char* literal;
  };
  const Row rows[] = {
      // A line that starts with a period or an apostrophe would be a request.
      {"period at a line start", ".hidden\n'quoted", "\\&.hidden\n\\&'quoted", "\\&.hidden\n\\&'quoted"},
      // Inside a line they are plain text.
      {"period inside a line", "a.b 'c'", "a.b 'c'", "a.b 'c'"},
      // A backslash starts an escape; \e prints one.
      {"backslash", "a \\\n  b", "a \\e\n  b", "a \\e\n  b"},
      // Hyphens become minus signs only in literal text (options, commands).
      {"hyphens", "self-signed -n", "self-signed -n", "self\\-signed \\-n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.escaped, man::Escape(row.text));
    EXPECT_EQ(row.literal, man::EscapeLiteral(row.text));
  }
}

class ManPageTest : public ::testing::Test {
 protected:
  ManPageTest() : root_(std::make_unique<cli::Command>("tool")) {
    root_->set_short("A tool");
    root_->PersistentFlags().String("dir", "d", "out", "where to write");
    auto run = std::make_unique<cli::Command>("run");
    run->set_short("Run it");
    run->set_long("Runs it.\n.dots start this line\n\n\ttool run -x \\\n\t  --more\n\nThe end.\n");
    run->set_aliases({"r"});
    run->set_handler(Nothing);
    run->Flags().String("mode", "m", "", "the `kind` of run");
    run_ = &root_->AddCommand(std::move(run));
    cli::DefineAutomaticFlags(*root_);
    cli::DefineAutomaticFlags(*run_);
    set_.version = "1.2";
    set_.exit_statuses = {{"0", "fine"}};
    set_.files = {{"DIR/x.pem", "a file"}};
    set_.examples = {{"Run it.", "tool run -m fast"}};
  }

  std::string Render(const cli::Command& command) {
    return man::RenderPage(command, set_, {"tool", "tool-run"});
  }

  std::unique_ptr<cli::Command> root_;
  cli::Command* run_;
  man::PageSet set_;
};

TEST_F(ManPageTest, EveryRequestLineIsOneThePageMeans) {
  for (const cli::Command* command : {root_.get(), run_}) {
    SCOPED_TRACE(man::PageName(*command));
    std::istringstream page(Render(*command));
    std::string line;
    while (std::getline(page, line)) {
      if (!line.starts_with('.') && !line.starts_with('\'')) continue;
      const std::string request = line.substr(0, line.find(' '));
      EXPECT_TRUE(request == ".TH" || request == ".SH" || request == ".SS" || request == ".PP" ||
                  request == ".TP" || request == ".RS" || request == ".RE" || request == ".nf" ||
                  request == ".fi" || request == ".br" || request == ".BR")
          << line;
    }
  }
}

TEST_F(ManPageTest, SubcommandPage) {
  const std::string page = Render(*run_);
  const auto has = [&](const std::string& part) {
    EXPECT_NE(page.find(part), std::string::npos) << "no\n" << part << "\nin\n" << page;
  };
  has(".TH TOOL\\-RUN 1 \"\" \"tool 1.2\" \"User Commands\"\n.SH NAME\ntool\\-run \\- Run it\n");
  // The use line, then the same with the alias.
  has(".SH SYNOPSIS\n\\fBtool run\\fR [\\fIflags\\fR]\n.br\n\\fBtool r\\fR [\\fIflags\\fR]\n");
  // Prose is filled; a paragraph of tab-indented lines is set as it is.
  has(".SH DESCRIPTION\n.PP\nRuns it.\n\\&.dots start this line\n"
      ".PP\n.RS 4\n.nf\ntool run \\-x \\e\n  \\-\\-more\n.fi\n.RE\n.PP\nThe end.\n"
      ".PP\nAlso called as \\fBtool r\\fR.\n");
  // Own flags, with the type word from the backquotes, then inherited ones.
  has(".SH OPTIONS\n.TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for run\n"
      ".TP\n\\fB\\-m\\fR, \\fB\\-\\-mode\\fR \\fIkind\\fR\nthe kind of run\n"
      ".SS \"Options inherited from parent commands\"\n"
      ".TP\n\\fB\\-d\\fR, \\fB\\-\\-dir\\fR \\fIstring\\fR\nwhere to write (default \"out\")\n");
  has(".SH \"SEE ALSO\"\n.BR tool (1)\n");
  EXPECT_EQ(page.find("COMMANDS"), std::string::npos);
}

TEST_F(ManPageTest, RootPageListsItsCommands) {
  const std::string page = Render(*root_);
  EXPECT_NE(page.find(".SH SYNOPSIS\n\\fBtool\\fR [\\fIcommand\\fR]\n.SH DESCRIPTION\n.PP\nA tool\n"),
            std::string::npos)
      << page;
  EXPECT_NE(
      page.find(".SH COMMANDS\n.TP\n\\fBtool run\\fR [\\fIflags\\fR]\nRun it. See \\fBtool\\-run\\fR(1).\n"),
      std::string::npos)
      << page;
  EXPECT_NE(page.find(".SH \"EXIT STATUS\"\n.TP\n\\fB0\\fR\nfine\n.SH FILES\n.TP\n\\fIDIR/x.pem\\fR\na file\n"
                      ".SH EXAMPLES\n.PP\nRun it.\n.PP\n.RS 4\n.nf\ntool run \\-m fast\n.fi\n.RE\n"),
            std::string::npos)
      << page;
}

}  // namespace
