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
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/completion/request.h"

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
      case '"': quote = c; break;
      case '(': open.push_back(')'); break;
      case '{': open.push_back('}'); break;
      case '[': open.push_back(']'); break;
      case ')':
      case '}':
      case ']':
        if (open.empty() || open.back() != c) {
          return "unexpected '" + std::string(1, c) + "' on line " + std::to_string(line);
        }
        open.pop_back();
        break;
      default: break;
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

// A program name with a character outside ASCII: the scripts set the
// active-help variable that the request reads, one "_" per character.
TEST(CompletionScriptsTest, NonAsciiProgramNameNamesTheVariableTheRequestReads) {
  const std::string program = "t\xc3\xa9";  // "té"
  ASSERT_EQ(cli::EnvironmentName(program, cli::kActiveHelpSuffix), "T__ACTIVE_HELP");
  EXPECT_NE(cli::FishCompletionScript(program, true).find("set -lx T__ACTIVE_HELP 0\n"), std::string::npos);
  EXPECT_NE(cli::PowerShellCompletionScript(program, true).find("$env:T__ACTIVE_HELP = 0\n"),
            std::string::npos);
  for (const Shell& shell : Shells()) {
    SCOPED_TRACE(shell.name);
    EXPECT_EQ(shell.script(program, true).find("T___ACTIVE_HELP"), std::string::npos);
  }
}

// Every script traces to BASH_COMP_DEBUG_FILE and discards the program's
// standard error.
TEST(CompletionScriptsTest, TracesAndDiscardsStandardError) {
  for (const Shell& shell : Shells()) {
    SCOPED_TRACE(shell.name);
    const std::string script = shell.script("pemwright", true);
    EXPECT_NE(script.find("BASH_COMP_DEBUG_FILE"), std::string::npos);
    EXPECT_TRUE(script.find("2>/dev/null") != std::string::npos ||
                script.find("2>$null") != std::string::npos);
  }
}

// The PowerShell script's quoting function, checked where no PowerShell
// runs. The function is taken from the script and must have exactly the
// shape below: a match against one pattern, then single quotes around the
// text with every match of a second pattern doubled. Its two patterns are
// run with std::wregex, whose ECMAScript syntax reads the constructs they
// use (^, |, classes with \s, \[, \], ranges of \uXXXX) as .NET does for
// the characters in the rows: ASCII and U+2017 to U+201F. (\s is wider in
// .NET beyond ASCII, so there is no row with other blanks.) What PowerShell
// then makes of a quoted word is not checked here.
constexpr std::string_view kQuoteFunctionShape =
    "function __pemwright_quote {\n"
    "    param([string]$Text)\n"
    "    if ($Text -match '@') {\n"
    "        return \"'\" + ($Text -replace '@', '$&$&') + \"'\"\n"
    "    }\n"
    "    return $Text\n"
    "}\n";

// Matches `text` from `at` against `shape`, where each "@" stands for the
// contents of a PowerShell single-quoted string ('' stands for one quote).
// Returns the contents, or nothing when the text has another shape or a
// contents holds anything but ASCII (the typographic single quotes end a
// single-quoted string in PowerShell, and .NET and std::wregex read them
// alike only as \u escapes).
std::optional<std::vector<std::string>> MatchShape(std::string_view text, std::string_view shape) {
  std::vector<std::string> holes;
  size_t i = 0;
  for (const char c : shape) {
    if (c != '@') {
      if (i >= text.size() || text[i] != c) return std::nullopt;
      ++i;
      continue;
    }
    std::string contents;
    while (i < text.size() && !(text[i] == '\'' && (i + 1 >= text.size() || text[i + 1] != '\''))) {
      if (static_cast<unsigned char>(text[i]) >= 0x80) return std::nullopt;
      if (text[i] == '\'') ++i;  // '' is one quote
      contents.push_back(text[i++]);
    }
    holes.push_back(contents);
  }
  return holes;
}

TEST(CompletionScriptsTest, PowerShellQuotesWhatItWouldExpand) {
  const std::string script = cli::PowerShellCompletionScript("pemwright", true);
  const size_t start = script.find("function __pemwright_quote {");
  ASSERT_NE(start, std::string::npos);
  const std::optional<std::vector<std::string>> patterns =
      MatchShape(std::string_view(script).substr(start), kQuoteFunctionShape);
  ASSERT_TRUE(patterns.has_value()) << "the quoting function has changed its shape";
  const std::wregex special(std::wstring((*patterns)[0].begin(), (*patterns)[0].end()));
  const std::wregex quotes(std::wstring((*patterns)[1].begin(), (*patterns)[1].end()));
  const auto quote = [&](const std::wstring& text) {
    if (!std::regex_search(text, special)) return text;
    return L"'" + std::regex_replace(text, quotes, L"$&$&") + L"'";
  };

  struct Row {
    const char* name;
    std::wstring text;
    std::wstring expected;
  };
  const Row rows[] = {
      {"plain name", L"server", L"server"},
      {"flag", L"--dnsName", L"--dnsName"},
      {"path", L"certs/ca.pem", L"certs/ca.pem"},
      // Wildcards, which PowerShell expands in bare arguments to native programs.
      {"star", L"*.pem", L"'*.pem'"},
      {"question mark", L"a?.pem", L"'a?.pem'"},
      {"brackets", L"ca[1].pem", L"'ca[1].pem'"},
      {"closing bracket alone", L"ca]", L"'ca]'"},
      // A leading tilde is the home directory; elsewhere it is a character.
      {"leading tilde", L"~/ca.pem", L"'~/ca.pem'"},
      {"tilde inside", L"a~b", L"a~b"},
      // Blanks and the characters of PowerShell's syntax.
      {"space", L"my ca.pem", L"'my ca.pem'"},
      {"tab", L"a\tb", L"'a\tb'"},
      {"dollar", L"$HOME", L"'$HOME'"},
      {"backtick", L"a`b", L"'a`b'"},
      {"at", L"@a", L"'@a'"},
      {"hash", L"#a", L"'#a'"},
      {"comma", L"a,b", L"'a,b'"},
      {"semicolon", L"a;b", L"'a;b'"},
      {"braces", L"{a}", L"'{a}'"},
      {"parentheses", L"(a)", L"'(a)'"},
      {"pipe", L"a|b", L"'a|b'"},
      {"angle brackets", L"<a>", L"'<a>'"},
      {"ampersand", L"a&b", L"'a&b'"},
      {"flag and value", L"--ca=my ca.pem", L"'--ca=my ca.pem'"},
      // Quotes: single ones are doubled inside the single quotes.
      {"double quote", L"a\"b", L"'a\"b'"},
      {"apostrophe", L"it's", L"'it''s'"},
      {"left single quote", L"\u2018x", L"'\u2018\u2018x'"},
      {"right single quote", L"it\u2019s", L"'it\u2019\u2019s'"},
      {"low single quote", L"\u201Ax", L"'\u201A\u201Ax'"},
      {"reversed single quote", L"\u201Bx", L"'\u201B\u201Bx'"},
      {"two different single quotes", L"\u2019\u2018", L"'\u2019\u2019\u2018\u2018'"},
      {"left and right double quotes", L"\u201Cx\u201D", L"'\u201Cx\u201D'"},
      {"low double quote", L"\u201Ex", L"'\u201Ex'"},
      // Just outside the range of quotes.
      {"double low line", L"\u2017x", L"\u2017x"},
      {"reversed double quote, not a quote to PowerShell", L"\u201Fx", L"\u201Fx"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(quote(row.text), row.expected);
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
