// Static checks of the four completion scripts: the names filled in, the
// request word, and balanced brackets and quotes. How the scripts behave in
// the real shells is checked by tests/e2e/completion_shells.sh.
//
// Run as "cli_completion_scripts_test --print-script SHELL [--no-descriptions]
// [--program NAME]" this program prints a script instead of testing; the
// shell test uses that to try the scripts against a stand-in program.
#include "cli/completion/scripts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ScriptFn = std::function<std::string(std::string_view, bool)>;

struct Shell {
  const char* name;
  ScriptFn script;
  bool backslash_escapes;  // backslash quotes the next character outside '...'
  bool backtick_escapes;   // PowerShell: backtick quotes the next character
};

const std::vector<Shell>& Shells() {
  static const std::vector<Shell> shells = {
      {"bash", cli::BashCompletionScript, true, false},
      {"zsh", cli::ZshCompletionScript, true, false},
      {"fish", cli::FishCompletionScript, true, false},
      {"powershell", cli::PowerShellCompletionScript, false, true},
  };
  return shells;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Checks that (), {} and [] nest properly and that every quote closes,
// ignoring what stands inside quotes and in comments. Returns "" when
// balanced, else where it went wrong.
std::string CheckBalance(const std::string& text, const Shell& shell) {
  std::string open;  // the expected closers, innermost last
  char quote = 0;
  int line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') ++line;
    const bool escapes = (shell.backslash_escapes && c == '\\') || (shell.backtick_escapes && c == '`');
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      continue;
    }
    if (escapes) {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
      ++i;
      continue;
    }
    if (quote == '"') {
      if (c == '"') quote = 0;
      continue;
    }
    const bool word_start = i == 0 || text[i - 1] == ' ' || text[i - 1] == '\n' || text[i - 1] == '\t';
    if (c == '#' && word_start) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    switch (c) {
      case '\'':
      case '"':
        quote = c;
        break;
      case '(':
        open.push_back(')');
        break;
      case '{':
        open.push_back('}');
        break;
      case '[':
        open.push_back(']');
        break;
      case ')':
      case '}':
      case ']':
        if (open.empty() || open.back() != c) {
          return "unexpected '" + std::string(1, c) + "' on line " + std::to_string(line);
        }
        open.pop_back();
        break;
      default:
        break;
    }
  }
  if (quote != 0) return "unclosed quote " + std::string(1, quote);
  if (!open.empty()) return "unclosed, expecting '" + open + "'";
  return "";
}

TEST(CompletionScriptsTest, BalancedBracketsAndQuotes) {
  for (const Shell& shell : Shells()) {
    for (bool descriptions : {true, false}) {
      SCOPED_TRACE(std::string(shell.name) + (descriptions ? "" : " --no-descriptions"));
      EXPECT_EQ(CheckBalance(shell.script("pemwright", descriptions), shell), "");
    }
  }
}

// The checker itself must notice what it is there to catch.
TEST(CompletionScriptsTest, BalanceCheckerFindsFaults) {
  const Shell& bash = Shells()[0];
  const Shell& powershell = Shells()[3];
  EXPECT_EQ(CheckBalance("f() { echo ')' \"}\"; } # (", bash), "");
  EXPECT_NE(CheckBalance("f() { echo (; }", bash), "");  // closer inside would not match
  EXPECT_NE(CheckBalance("echo 'open", bash), "");
  EXPECT_NE(CheckBalance("echo ${x", bash), "");
  EXPECT_EQ(CheckBalance("$a = \"`\"\" + 'it''s'", powershell), "");
  EXPECT_NE(CheckBalance("$a = @(1, 2", powershell), "");
}

// Only the request word changes with --no-descriptions, everywhere the
// script asks the program.
TEST(CompletionScriptsTest, RequestWordFollowsDescriptions) {
  for (const Shell& shell : Shells()) {
    SCOPED_TRACE(shell.name);
    const std::string with = shell.script("pemwright", true);
    const std::string without = shell.script("pemwright", false);
    EXPECT_GT(CountOf(with, "__complete"), 0U);
    EXPECT_EQ(CountOf(with, "__completeNoDesc"), 0U);
    EXPECT_EQ(CountOf(without, "__completeNoDesc"), CountOf(with, "__complete"));
    EXPECT_EQ(CountOf(without, "__complete"), CountOf(without, "__completeNoDesc"));
    std::string restored = without;
    for (size_t at = restored.find("__completeNoDesc"); at != std::string::npos;
         at = restored.find("__completeNoDesc", at)) {
      restored.replace(at, std::strlen("__completeNoDesc"), "__complete");
    }
    EXPECT_EQ(restored, with);
  }
}

// Each row: the line that registers the completer, which must name the
// program as typed on the command line.
TEST(CompletionScriptsTest, RegistersTheProgram) {
  struct Row {
    const char* name;
    std::string script;
    std::string expected;
  };
  const Row rows[] = {
      {"bash", cli::BashCompletionScript("pemwright", true),
       "\ncomplete -o default -F __pemwright_complete pemwright\n"},
      {"zsh compdef tag", cli::ZshCompletionScript("pemwright", true), "#compdef pemwright\n"},
      {"zsh sourced", cli::ZshCompletionScript("pemwright", true), "\ncompdef _pemwright pemwright\n"},
      {"zsh from fpath", cli::ZshCompletionScript("pemwright", true),
       "if [[ ${funcstack[1]} == \"_pemwright\" ]]; then\n    _pemwright \"$@\"\nfi\n"},
      {"fish", cli::FishCompletionScript("pemwright", true), "\ncomplete -c pemwright -e\n"},
      {"powershell", cli::PowerShellCompletionScript("pemwright", true),
       "\nRegister-ArgumentCompleter -Native -CommandName 'pemwright' -ScriptBlock {\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(row.script.find(row.expected), std::string::npos);
  }
  // zsh reads the tag only from the first line.
  EXPECT_EQ(cli::ZshCompletionScript("pemwright", true).rfind("#compdef pemwright\n", 0), 0U);
}

// A program name with characters that identifiers cannot hold: the
// registration keeps it, function names and variables use a cleaned form,
// and nothing of another name is left in the script.
TEST(CompletionScriptsTest, NamesDerivedFromOtherProgram) {
  const std::regex placeholder("@[A-Z_]+@");
  for (const Shell& shell : Shells()) {
    for (bool descriptions : {true, false}) {
      SCOPED_TRACE(std::string(shell.name) + (descriptions ? "" : " --no-descriptions"));
      const std::string script = shell.script("my-tool.v2", descriptions);
      EXPECT_EQ(script.find("pemwright"), std::string::npos);
      EXPECT_EQ(script.find("PEMWRIGHT"), std::string::npos);
      EXPECT_FALSE(std::regex_search(script, placeholder));
      EXPECT_NE(script.find("__my_tool_v2_"), std::string::npos);
      EXPECT_EQ(CheckBalance(script, shell), "");
    }
  }
  EXPECT_NE(cli::BashCompletionScript("my-tool.v2", true).find("-F __my_tool_v2_complete my-tool.v2\n"),
            std::string::npos);
  const std::string zsh = cli::ZshCompletionScript("my-tool.v2", true);
  EXPECT_EQ(zsh.rfind("#compdef my-tool.v2\ncompdef _my_tool_v2 my-tool.v2\n", 0), 0U);
  EXPECT_NE(zsh.find("== \"_my-tool.v2\" ]]"), std::string::npos);  // the file name on $fpath
  EXPECT_NE(cli::FishCompletionScript("my-tool.v2", true).find("set -lx MY_TOOL_V2_ACTIVE_HELP 0\n"),
            std::string::npos);
  EXPECT_NE(cli::PowerShellCompletionScript("my-tool.v2", true).find("$env:MY_TOOL_V2_ACTIVE_HELP = 0\n"),
            std::string::npos);
  EXPECT_NE(cli::PowerShellCompletionScript("my-tool.v2", true).find("-CommandName 'my-tool.v2'"),
            std::string::npos);
}

// Every script traces to BASH_COMP_DEBUG_FILE and discards the program's
// standard error.
TEST(CompletionScriptsTest, TracesAndDiscardsStandardError) {
  for (const Shell& shell : Shells()) {
    SCOPED_TRACE(shell.name);
    const std::string script = shell.script("pemwright", true);
    EXPECT_NE(script.find("BASH_COMP_DEBUG_FILE"), std::string::npos);
    EXPECT_TRUE(script.find("2>/dev/null") != std::string::npos || script.find("2>$null") != std::string::npos);
  }
}

// "--print-script SHELL [--no-descriptions] [--program NAME]"
int PrintScript(int argc, char** argv) {
  std::string_view shell = argv[2];
  bool descriptions = true;
  std::string program = "pemwright";
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-descriptions") == 0) {
      descriptions = false;
    } else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
      program = argv[++i];
    } else {
      std::cerr << "unexpected argument: " << argv[i] << "\n";
      return 2;
    }
  }
  for (const Shell& s : Shells()) {
    if (shell == s.name) {
      std::cout << s.script(program, descriptions);
      return 0;
    }
  }
  std::cerr << "unknown shell: " << shell << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--print-script") == 0) return PrintScript(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
