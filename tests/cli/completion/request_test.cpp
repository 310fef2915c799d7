// Completion requests: the candidates and directive for the edge cases of
// the request protocol, the environment settings and the debug file.
#include "cli/completion/request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli/test_util.h"

namespace {

constexpr char kRootCommands[] =
    "client\tCreate client certificate\n"
    "completion\tGenerate the autocompletion script for the specified shell\n"
    "help\tHelp about any command\n"
    "issuer\tIssuer commands\n"
    "server\tCreate server certificate\n"
    "version\tPrint the version number of pemwright\n";

constexpr char kShells[] =
    "bash\tGenerate the autocompletion script for bash\nfish\tGenerate the autocompletion script for fish\n"
    "powershell\tGenerate the autocompletion script for powershell\nzsh\tGenerate the autocompletion script "
    "for zsh\n";

// The first four flags are the inherited ones, which issuer offers too; the server's remaining
// flags follow in an alphabetical run of their own. The directive line is left for the rows to
// append.
constexpr char kServerLongFlags[] =
    "--ca\tPath to the Certificate Authority (CA)\n"
    "--commonName\tCommon Name (CN) of the certificate Subject\n"
    "--key\tPath to the Certificate Authority (CA) key\n"
    "--outputDir\tCertificate output directory\n"
    "--dnsName\tDNS name for the certificate\n"
    "--help\thelp for server\n"
    "--ip\tIP addresses separated by commas\n";

// The directive goes out twice: as a number in the last line of the output, such as ":4", and by
// name in this sentence on the error stream.
std::string Ended(const std::string& names) { return "Completion ended with directive: " + names + "\n"; }
const std::string kNoFile = Ended("ShellCompDirectiveNoFileComp");
const std::string kDefault = Ended("ShellCompDirectiveDefault");

// Clears the completion variables before and after each test that uses it, so that neither the
// developer's shell nor an earlier test can change the answers.
class CompleteTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PEMWRIGHT_COMPLETION_DESCRIPTIONS", "CLI_COMPLETION_DESCRIPTIONS",
                             "PEMWRIGHT_ACTIVE_HELP", "CLI_ACTIVE_HELP", "BASH_COMP_DEBUG_FILE"}) {
      unsetenv(name);
    }
  }
  void TearDown() override { SetUp(); }
};

// One request. Its last word is the one being completed, and an empty last word asks for whatever
// could come next; the words before it set the context.
struct Row {
  const char* name;
  std::vector<std::string> words;  // after the program name
  std::string out;
  std::string err;
};

// Compares both streams in full. The status must be ok even for rows that expect an error text,
// because a request that goes wrong still has to answer the shell.
void CheckRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const clitest::Run run = clitest::RunInProcess(row.words);
    EXPECT_SAME_TEXT(row.out, run.out);
    EXPECT_SAME_TEXT(row.err, run.err);
    EXPECT_TRUE(run.status.ok()) << run.status.error().message;
  }
}

// Directive 4 keeps the shell from falling back to file names, and 0 lets it do so. Hence "server
// --ca" with an empty word after it gives no candidates and ":0", while the unmatched command
// prefix "z" gives none and ":4".
TEST_F(CompleteTest, Answers) {
  // A last word of "-" asks for both spellings of a flag, the long one first; "--" asks for long
  // names alone.
  const std::string server_short_and_long =
      "--ca\tPath to the Certificate Authority (CA)\n-c\tPath to the Certificate Authority (CA)\n"
      "--commonName\tCommon Name (CN) of the certificate Subject\n-n\tCommon Name (CN) of the certificate "
      "Subject\n"
      "--key\tPath to the Certificate Authority (CA) key\n-k\tPath to the Certificate Authority (CA) key\n"
      "--outputDir\tCertificate output directory\n-o\tCertificate output directory\n"
      "--dnsName\tDNS name for the certificate\n-d\tDNS name for the certificate\n"
      "--help\thelp for server\n-h\thelp for server\n"
      "--ip\tIP addresses separated by commas\n-i\tIP addresses separated by commas\n";
  CheckRows({
      {"root commands with descriptions", {"__complete", ""}, std::string(kRootCommands) + ":4\n", kNoFile},
      {"root commands without descriptions",
       {"__completeNoDesc", ""},
       "client\ncompletion\nhelp\nissuer\nserver\nversion\n:4\n",
       kNoFile},
      {"prefix of a command", {"__complete", "s"}, "server\tCreate server certificate\n:4\n", kNoFile},
      {"no command matches the prefix: still no files", {"__complete", "z"}, ":4\n", kNoFile},
      {"long flag names, inherited first",
       {"__complete", "server", "--"},
       std::string(kServerLongFlags) + ":4\n",
       kNoFile},
      {"long and short flag names", {"__complete", "server", "-"}, server_short_and_long + ":4\n", kNoFile},
      {"a given flag is not offered again",
       {"__complete", "issuer", "--ca", "x.pem", "--"},
       "--commonName\tCommon Name (CN) of the certificate Subject\n--key\tPath to the Certificate Authority "
       "(CA) key\n"
       "--outputDir\tCertificate output directory\n--help\thelp for issuer\n:4\n",
       kNoFile},
      {"a string-array flag is offered again",
       {"__complete", "server", "--ip", "10.0.0.1", "--"},
       std::string(kServerLongFlags) + ":4\n",
       kNoFile},
      {"value of a long flag: file names", {"__complete", "server", "--ca", ""}, ":0\n", kDefault},
      {"value after equals", {"__complete", "server", "--ca="}, ":0\n", kDefault},
      {"value of the last shorthand of a group", {"__complete", "server", "-nc", ""}, ":0\n", kDefault},
      {"shorthand value after equals", {"__complete", "server", "-c=x"}, ":0\n", kDefault},
      {"a boolean takes no value", {"__complete", "server", "--help", ""}, ":4\n", kNoFile},
      {"leaf command argument: file names", {"__complete", "issuer", ""}, ":0\n", kDefault},
      {"a word with a dash inside is no flag", {"__complete", "server", "a-c", ""}, ":0\n", kDefault},
      {"after -- no flag names", {"__complete", "server", "--", "-"}, ":0\n", kDefault},
      {"shell names", {"__complete", "completion", ""}, std::string(kShells) + ":4\n", kNoFile},
      // After "--" a word that looks like a flag names no value to complete.
      {"after -- a flag word is an argument",
       {"__complete", "--", "--ca", ""},
       std::string(kRootCommands) + ":4\n",
       kNoFile},
      {"after -- the shells are still offered",
       {"__complete", "completion", "--", "--ca", ""},
       std::string(kShells) + ":4\n",
       kNoFile},
      {"after -- a flag and equals is an argument", {"__complete", "--", "--ca=c"}, ":4\n", kNoFile},
      {"after a shell name nothing", {"__complete", "completion", "bash", ""}, ":4\n", kNoFile},
      {"help completes command names",
       {"__complete", "help", "s"},
       "server\tCreate server certificate\n:4\n",
       kNoFile},
      {"help offers the root's commands",
       {"__complete", "help", ""},
       std::string(kRootCommands) + ":4\n",
       kNoFile},
      {"help below a leaf offers nothing", {"__complete", "help", "server", ""}, ":4\n", kNoFile},
      {"version flag given: nothing more", {"__complete", "--version", ""}, ":4\n", kNoFile},
      {"help flag given with a value: nothing more",
       {"__complete", "issuer", "-h=false", ""},
       ":4\n",
       kNoFile},
  });
}

TEST_F(CompleteTest, ErrorsAreReportedAndTheAnswerStillGoesOut) {
  // A parse failure is reported ahead of a failed flag lookup. "-nz" passes the parser, yet the
  // lookup takes z as the flag whose value is wanted and finds none. In "--ca --=" the last word
  // is read as a flag with an empty name, not as the value of --ca.
  CheckRows({
      {"unknown command",
       {"__complete", "nosuch", ""},
       ":0\n",
       "[Debug] [Error] unable to find a command for arguments: [nosuch]\n" + kDefault},
      {"unknown last shorthand of a group that parses",
       {"__complete", "server", "-nz", ""},
       ":0\n",
       "[Debug] [Error] Subcommand 'server' does not support flag 'z'\n" + kDefault},
      {"unknown long flag with equals",
       {"__complete", "server", "--xyz="},
       ":0\n",
       "[Debug] [Error] Subcommand 'server' does not support flag 'xyz'\n" + kDefault},
      {"unknown shorthand with equals",
       {"__complete", "issuer", "-z="},
       ":0\n",
       "[Debug] [Error] Subcommand 'issuer' does not support flag 'z'\n" + kDefault},
      {"empty flag name",
       {"__complete", "--="},
       ":0\n",
       "[Debug] [Error] Subcommand 'pemwright' does not support flag ''\n" + kDefault},
      {"empty flag name after a flag that wants a value",
       {"__complete", "server", "--ca", "--="},
       ":0\n",
       "[Debug] [Error] Subcommand 'server' does not support flag ''\n" + kDefault},
      // A shorthand is a whole character: one rune, or one octet that is not UTF-8.
      {"last shorthand of a group is a whole rune",
       {"__complete", "server", "-n\xc3\xa9", ""},
       ":0\n",
       "[Debug] [Error] Subcommand 'server' does not support flag '\xc3\xa9'\n" + kDefault},
      {"shorthand rune before equals",
       {"__complete", "issuer", "-n\xf0\x9f\x94\x91=x"},
       ":0\n",
       "[Debug] [Error] Subcommand 'issuer' does not support flag '\xf0\x9f\x94\x91'\n" + kDefault},
      {"last shorthand an octet that is not UTF-8",
       {"__complete", "server", "-n\xc3\xa9\xff", ""},
       ":0\n",
       "[Debug] [Error] Subcommand 'server' does not support flag '\xff'\n" + kDefault},
      {"parse failure comes first",
       {"__complete", "server", "--ca", "x", "--foo", ""},
       ":0\n",
       "[Debug] [Error] Error while parsing flags from args [--ca x --foo]: unknown flag: --foo\n" +
           kDefault},
      {"unknown flag after -- is disregarded", {"__complete", "server", "--", "--xyz", ""}, ":0\n", kDefault},
  });
}

// The program's own variable wins over the framework-wide one unless it is unset or empty. "0" and
// "F" count as false, and a text that is no boolean does not switch descriptions off.
TEST_F(CompleteTest, DescriptionsFollowTheEnvironment) {
  struct EnvRow {
    const char* name;
    const char* program_value;    // PEMWRIGHT_COMPLETION_DESCRIPTIONS, or null
    const char* framework_value;  // CLI_COMPLETION_DESCRIPTIONS, or null
    bool descriptions;
  };
  const EnvRow rows[] = {
      {"false turns them off", "false", nullptr, false},
      {"a text that is no boolean leaves them on", "maybe", nullptr, true},
      {"framework-wide fallback", nullptr, "0", false},
      {"an empty program value falls back", "", "F", false},
      {"the program's value comes first", "true", "false", true},
  };
  for (const EnvRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, values from the row before would stay set: the third row would still see the
    // "maybe" of the second.
    SetUp();
    if (row.program_value) setenv("PEMWRIGHT_COMPLETION_DESCRIPTIONS", row.program_value, 1);
    if (row.framework_value) setenv("CLI_COMPLETION_DESCRIPTIONS", row.framework_value, 1);
    const clitest::Run run = clitest::RunInProcess({"__complete", "s"});
    EXPECT_EQ(run.out, row.descriptions ? "server\tCreate server certificate\n:4\n" : "server\n:4\n");
  }
}

TEST_F(CompleteTest, DebugFileIsAppendedTo) {
  const std::string path = testing::TempDir() + "/pemwright-complete-debug.log";
  // Lines left by an earlier run would otherwise end up in the text compared below.
  std::remove(path.c_str());
  setenv("BASH_COMP_DEBUG_FILE", path.c_str(), 1);
  // Pins the mask so that the mode check does not depend on the caller's: under 077 the file would
  // come out as 0600. The mask belongs to the whole process, so it is put back afterwards.
  const mode_t mask = umask(022);
  (void)clitest::RunInProcess({"__complete", "nosuch", ""});
  (void)clitest::RunInProcess({"__complete", "help", ""});  // no error, nothing appended
  (void)clitest::RunInProcess({"__complete", "x", "y", ""});
  umask(mask);
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  // Finding both lines shows that the last request added to the file instead of replacing it. The
  // empty word being completed is not listed, so "x", "y" and "" give [x y], and the directive
  // sentence stays out of the file.
  EXPECT_EQ(text.str(),
            "[Debug] [Error] unable to find a command for arguments: [nosuch]\n"
            "[Debug] [Error] unable to find a command for arguments: [x y]\n");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  std::remove(path.c_str());
}

TEST(CompleteFormatTest, FormatAnswer) {
  // Text from the first newline on is cut, so "d\ne" becomes "d", and outer spaces and tabs go, so
  // " c \t" becomes "c". The 6 is the directive and ends up as the last line, ":6".
  const cli::Completions completions{
      {"a\tdescription", "b\tline one\nline two", " c \t", "_activeHelp_ hint", "d\ne"}, 6};
  EXPECT_EQ(cli::FormatAnswer(completions, true, true),
            "a\tdescription\nb\tline one\nc\n_activeHelp_ hint\nd\n:6\n");
  // With both switches off, a candidate loses everything from its tab on, and the active help
  // entry disappears altogether.
  EXPECT_EQ(cli::FormatAnswer(completions, false, false), "a\nb\nc\nd\n:6\n");
}

// The value is a set of bits: 6 is 2 for no space plus 4 for no files, and 63 has all six named
// bits set. 64 lies past the last of them and gives an error text, while 0 has a name of its own.
TEST(CompleteFormatTest, DirectiveNames) {
  EXPECT_EQ(cli::DirectiveNames(0), "ShellCompDirectiveDefault");
  EXPECT_EQ(cli::DirectiveNames(6), "ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp");
  EXPECT_EQ(cli::DirectiveNames(63),
            "ShellCompDirectiveError, ShellCompDirectiveNoSpace, ShellCompDirectiveNoFileComp, "
            "ShellCompDirectiveFilterFileExt, ShellCompDirectiveFilterDirs, ShellCompDirectiveKeepOrder");
  EXPECT_EQ(cli::DirectiveNames(64), "ERROR: unexpected ShellCompDirective value: 64");
}

// Letters become upper case, "-" and "." become "_", and one more "_" joins the two parts. The two
// octets \xc3\xa9 are one character and give one underscore, so T__X holds one for it and one for
// the join.
TEST(CompleteFormatTest, EnvironmentName) {
  EXPECT_EQ(cli::EnvironmentName("pemwright", "ACTIVE_HELP"), "PEMWRIGHT_ACTIVE_HELP");
  EXPECT_EQ(cli::EnvironmentName("my-tool.v2", "COMPLETION_DESCRIPTIONS"),
            "MY_TOOL_V2_COMPLETION_DESCRIPTIONS");
  EXPECT_EQ(cli::EnvironmentName("t\xc3\xa9", "X"), "T__X");
}

}  // namespace
