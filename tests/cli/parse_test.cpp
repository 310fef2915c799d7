// Command-line syntax: word forms, flag parsing and its error texts, command
// lookup with suggestions, and string-array values through their CSV form.
#include "cli/parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/csv.h"
#include "cli/flag.h"
#include "cli/lexer.h"
#include "cli/suggest.h"
#include "cli/test_util.h"
#include "cmd/version.h"

namespace {

using clitest::RunInProcess;
using clitest::UsageOf;

// The kind hangs on the leading dashes alone, so no row needs a flag to be defined. Exactly "--"
// ends the flags, and anything longer that starts that way is a long flag word, even "---".
// Whether such a word has a valid name is settled later by SplitLong, which turns "---x" down. A
// lone "-" or an empty word counts as an ordinary argument.
TEST(LexerTest, ClassifyWord) {
  struct Row {
    const char* name;
    const char* word;
    cli::WordKind kind;
  };
  const Row rows[] = {
      {"empty word is positional", "", cli::WordKind::kPositional},
      {"lone dash is positional", "-", cli::WordKind::kPositional},
      {"plain word", "server", cli::WordKind::kPositional},
      {"dash inside a word", "a-b", cli::WordKind::kPositional},
      {"double dash ends flags", "--", cli::WordKind::kTerminator},
      {"long flag", "--ca", cli::WordKind::kLongFlag},
      {"triple dash is a long flag word", "---", cli::WordKind::kLongFlag},
      {"one shorthand", "-c", cli::WordKind::kShortFlags},
      {"shorthand group", "-hv", cli::WordKind::kShortFlags},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cli::ClassifyWord(row.word), row.kind);
  }
}

// SplitLong takes the word with its dashes on and cuts at the first "=", so "--ca=a=b" gives the
// name "ca" and the value "a=b". A word whose name would start with "-" or "=" gives no result at
// all.
TEST(LexerTest, SplitLong) {
  struct Row {
    const char* name;
    const char* word;
    bool valid;
    const char* flag;
    // No value and an empty value must stay apart: "--ca" leaves the flag to take the next word,
    // while "--ca=" sets it to the empty string, as the issuer rows further down show.
    std::optional<std::string> value;
  };
  const Row rows[] = {
      {"name alone", "--ca", true, "ca", std::nullopt},
      {"value after equals", "--ca=x.pem", true, "ca", "x.pem"},
      {"empty value", "--ca=", true, "ca", ""},
      {"only the first equals splits", "--ca=a=b", true, "ca", "a=b"},
      {"name starting with dash is bad syntax", "---x", false, "", std::nullopt},
      {"name starting with equals is bad syntax", "--=x", false, "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<cli::LongFlagWord> split = cli::SplitLong(row.word);
    // An assertion and not an expectation, because the code below dereferences `split`. Once it
    // has passed, an empty `split` means that the row expected bad syntax, and its other columns
    // do not matter.
    ASSERT_EQ(split.has_value(), row.valid);
    if (!split) continue;
    EXPECT_EQ(split->name, row.flag);
    EXPECT_EQ(split->value, row.value);
  }
}

// SplitShort takes the word without its leading dash and peels off one shorthand per call. What is
// left comes back in `rest`, for the next shorthand of a group or as an attached value: "hv" gives
// "h" and "v", "cca.pem" gives "c" and "ca.pem". It knows nothing of the flags, so it reports both
// readings of the text and leaves the choice to the caller.
TEST(LexerTest, SplitShort) {
  struct Row {
    const char* name;
    const char* shorthands;
    // True when the whole word is to be passed over because it starts with "test."; the columns
    // after this one are then not compared.
    bool skip;
    const char* shorthand;
    const char* rest;
    // Set when at least one character follows the "=". For "c=ca.pem" it is "ca.pem", while `rest`
    // still holds "=ca.pem". For "c=" it stays unset, so the "=" in `rest` is itself the value;
    // that is why "-o=" sets outputDir to "=" in the command-line rows.
    std::optional<std::string> equals_value;
  };
  const Row rows[] = {
      {"single character", "c", false, "c", "", std::nullopt},
      {"group keeps the rest", "hv", false, "h", "v", std::nullopt},
      {"attached value is the rest", "cca.pem", false, "c", "ca.pem", std::nullopt},
      {"equals with a value", "c=ca.pem", false, "c", "=ca.pem", "ca.pem"},
      {"equals alone is an attached value", "c=", false, "c", "=", std::nullopt},
      {"test. prefix is skipped", "test.v", true, "", "", std::nullopt},
      // A shorthand is a whole character, not an octet.
      {"two-octet rune with a value", "\xc3\xa9=x", false, "\xc3\xa9", "=x", "x"},
      {"four-octet rune before another", "\xf0\x9f\x94\x91n", false, "\xf0\x9f\x94\x91", "n", std::nullopt},
      {"an octet that is not UTF-8 is one character", "\xff\xc3\xa9", false, "\xff", "\xc3\xa9",
       std::nullopt},
      {"a truncated rune is one character per octet", "\xe2\x82", false, "\xe2", "\x82", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const cli::ShortFlagStep step = cli::SplitShort(row.shorthands);
    EXPECT_EQ(step.skip, row.skip);
    if (row.skip) continue;
    EXPECT_EQ(step.shorthand, row.shorthand);
    EXPECT_EQ(step.rest, row.rest);
    EXPECT_EQ(step.equals_value, row.equals_value);
  }
}

// Each row is checked in both directions against the same literal text. The reader gets `row.text`
// and not the writer's output, so a mistake shared by writer and reader cannot cancel out. The
// rows hold just those fields that survive the trip unchanged; a carriage return before a line
// feed does not, and is left to the next test.
TEST(CsvTest, RoundTrip) {
  struct Row {
    const char* name;
    std::vector<std::string> fields;
    const char* text;
  };
  const Row rows[] = {
      {"plain fields", {"10.0.0.1", "b"}, "10.0.0.1,b"},
      {"comma is quoted", {"a,b", "c"}, "\"a,b\",c"},
      {"inner quote is doubled", {"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {"leading space is quoted", {" a"}, "\" a\""},
      {"leading no-break space is quoted", {"\xc2\xa0x"}, "\"\xc2\xa0x\""},
      {"inner space is not", {"a b"}, "a b"},
      {"backslash full stop is quoted", {"\\."}, "\"\\.\""},
      {"line feed is quoted", {"a\nb"}, "\"a\nb\""},
      {"lone carriage return is kept", {"a\rb"}, "\"a\rb\""},
      {"empty fields", {"", "x", ""}, ",x,"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cli::WriteCsvRecord(row.fields), row.text);
    const base::Result<std::vector<std::string>> read = cli::ReadCsvRecord(row.text);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(*read, row.fields);
  }
}

// Reading is looser than writing. A CR LF inside quotes becomes a plain LF, empty lines before the
// record are skipped, and reading ends with the first record, so "x\ny" gives just "x". A quote
// inside an unquoted field, a quote that never closes, text after a closing quote and empty input
// are all errors.
TEST(CsvTest, ReadingNormalisesLineEndsAndRejectsStrayQuotes) {
  EXPECT_EQ(*cli::ReadCsvRecord("\"a\r\nb\",c"), (std::vector<std::string>{"a\nb", "c"}));
  EXPECT_EQ(*cli::ReadCsvRecord("\n\nx,y"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(*cli::ReadCsvRecord("x\ny"), (std::vector<std::string>{"x"}));
  EXPECT_FALSE(cli::ReadCsvRecord("a\"b").ok());
  EXPECT_FALSE(cli::ReadCsvRecord("\"a").ok());
  EXPECT_FALSE(cli::ReadCsvRecord("\"a\"b").ok());
  EXPECT_FALSE(cli::ReadCsvRecord("").ok());
}

// Values go in one at a time through SetFlagValue, show up in ValueText as a CSV record in square
// brackets, and come back through GetStringArrayFlag. What is lost in the CSV form is lost to the
// reader too: a single empty element writes as nothing between the brackets, which is also how the
// empty list looks.
TEST(StringArrayFlagTest, ReadsBackThroughTheTextForm) {
  struct Row {
    const char* name;
    std::vector<std::string> values;
    const char* text;
    // Kept apart from `values` because the two differ in the last two rows, where the text form
    // cannot give back what was put in.
    std::vector<std::string> read;
  };
  const Row rows[] = {
      {"elements come back as given",
       {"a,b", "\"q\"", " s", "\\."},
       "[\"a,b\",\"\"\"q\"\"\",\" s\",\"\\.\"]",
       {"a,b", "\"q\"", " s", "\\."}},
      {"one empty element reads as the empty list", {""}, "[]", {}},
      {"carriage return before line feed is dropped", {"a\r\nb"}, "[\"a\r\nb\"]", {"a\nb"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cli::FlagSet set;
    set.StringArray("ip", "i", {"127.0.0.1"}, "");
    cli::Flag& flag = *set.Lookup("ip");
    for (const std::string& value : row.values) ASSERT_TRUE(cli::SetFlagValue(flag, value).ok());
    EXPECT_EQ(cli::ValueText(flag), row.text);
    const base::Result<std::vector<std::string>> read = cli::GetStringArrayFlag({&flag}, "ip");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, row.read);
  }
}

// Flags whose shorthands are runes of two and four octets, as a program
// outside ASCII might define them.
TEST(FlagParsingTest, MultiOctetShorthands) {
  struct Row {
    const char* name;
    std::vector<std::string> words;
    const char* value;  // of the string flag
    bool yes;           // the boolean flag
  };
  // In the last row the first rune is the boolean flag, so parsing goes on within the word. The
  // next rune is the string flag, which takes all that remains, "v\xc3\xa9". The final rune is
  // therefore part of the value and is not read as a shorthand again, although it is the same
  // character.
  const Row rows[] = {
      {"value in the next word", {"-\xc3\xa9", "x"}, "x", false},
      {"group: boolean, then the value after equals", {"-\xf0\x9f\x94\x91\xc3\xa9=v"}, "v", true},
      {"group: boolean, then the attached value", {"-\xf0\x9f\x94\x91\xc3\xa9v\xc3\xa9"}, "v\xc3\xa9", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Parsing writes its results into the flags themselves, so each row needs a new set; otherwise
    // "yes" would still be true from an earlier row.
    cli::FlagSet set;
    set.String("name", "\xc3\xa9", "", "");
    set.Bool("yes", "\xf0\x9f\x94\x91", false, "");
    // The list holds pointers to flags that `set` owns, so the set has to outlive it.
    const cli::FlagList flags = {set.Lookup("name"), set.Lookup("yes")};
    const base::Result<cli::ParsedWords> parsed = cli::ParseFlags(flags, row.words);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*cli::GetStringFlag(flags, "name"), row.value);
    EXPECT_EQ(*cli::GetBoolFlag(flags, "yes"), row.yes);
  }
}

// Asking for an unknown flag, or for a known one as the wrong type, gives an error result that the
// caller can report. The message names both the type held and the type asked for.
TEST(FlagAccessTest, WrongNameOrType) {
  cli::FlagSet set;
  set.String("ca", "c", "ca.pem", "");
  set.Bool("help", "h", false, "");
  const cli::FlagList flags = {set.Lookup("ca"), set.Lookup("help")};
  EXPECT_EQ(cli::GetStringFlag(flags, "nosuch").error().message, "no flag named nosuch");
  EXPECT_EQ(cli::GetStringArrayFlag(flags, "ca").error().message,
            "flag ca holds a string, not a stringArray");
  EXPECT_EQ(cli::GetStringFlag(flags, "help").error().message, "flag help holds a bool, not a string");
}

// Insertions, deletions and replacements cost one each, and there is no cheaper step for swapped
// neighbours: "verison" to "version" costs two. "kitten" to "sitting" takes two replacements and
// one insertion, three in all.
TEST(SuggestTest, LevenshteinDistance) {
  EXPECT_EQ(cli::LevenshteinDistance("", "abc"), 3u);
  EXPECT_EQ(cli::LevenshteinDistance("sever", "server"), 1u);
  EXPECT_EQ(cli::LevenshteinDistance("verison", "version"), 2u);
  EXPECT_EQ(cli::LevenshteinDistance("kitten", "sitting"), 3u);
}

// A command is suggested when it is close to the typed word or when the word is a prefix of it,
// ignoring case. The rows mark the limit: "verison" is two edits away from "version" and is
// matched, "srv" is three away from "server" and is not. "iss" is also three away from "issuer"
// but matches as a prefix. "hlep" is two away from "help", which is left out all the same.
TEST(SuggestTest, ForTheRootCommand) {
  struct Row {
    const char* name;
    const char* typed;
    std::vector<std::string> suggested;
  };
  const Row rows[] = {
      {"one deletion", "serve", {"server"}},
      {"one insertion", "sever", {"server"}},
      {"one insertion at the end", "servers", {"server"}},
      {"missing letter", "isuer", {"issuer"}},
      {"prefix", "iss", {"issuer"}},
      {"prefix of version", "vers", {"version"}},
      {"swapped letters", "verison", {"version"}},
      {"prefix of completion", "comp", {"completion"}},
      {"capital letter folds to a prefix of two", "C", {"client", "completion"}},
      {"nothing close", "x", {}},
      {"too far from server", "srv", {}},
      {"help is never suggested", "hlep", {}},
  };
  const std::unique_ptr<cli::Command> root = cmd::NewRootCommand();
  std::ostringstream sink;
  root->SetOut(&sink);
  // This has to come before the rows: without the completion command "comp" would have no match,
  // and without the help command the "hlep" row would prove nothing. The help text that the run
  // prints goes to `sink`.
  ASSERT_TRUE(cli::Execute(*root, {"--help"}).ok());  // attaches help and completion
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string block;
    // With nothing to suggest the block is empty, heading included. Otherwise it starts with an
    // empty line of its own, so that it can be put straight after an error message.
    if (!row.suggested.empty()) block = "\n\nDid you mean this?\n";
    for (const std::string& name : row.suggested) block += "\t" + name + "\n";
    EXPECT_EQ(cli::SuggestionBlock(*root, row.typed), block);
  }
}

// The line that the stub handler writes.
std::string Ran(const std::string& command, const std::string& words, const std::string& flags = "") {
  // The caller passes `words` already quoted and separated by spaces. The space after "]" is there
  // even when `flags` is empty.
  return "ran " + command + " [" + words + "] " + flags + "\n";
}

// Flag values as the stub prints them when the command line sets none. A row that changes one flag
// has to spell out the whole list, since the output is compared in full.
constexpr char kIssuerDefaults[] = "ca=\"ca.pem\" key=\"ca.key\" commonName=\"name\" outputDir=\"certs\"";
// Lists are printed here with spaces between the quoted elements, as in ip=["a,b" "c"], which is
// not the CSV form that ValueText gives.
constexpr char kServerDefaults[] =
    "ca=\"ca.pem\" key=\"ca.key\" commonName=\"name\" outputDir=\"certs\" ip=[\"127.0.0.1\"] dnsName=[]";

// One command line, without the program's name, and everything it should produce: the full text of
// both streams and the resulting status.
struct LineRow {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  // Empty when the run should succeed. Otherwise the bare message, without the "Error: " in front
  // or the usage hint that the error stream may add.
  std::optional<std::string> error;
};

// Uses expectations throughout, so a row that fails does not keep the later ones from running, and
// the trace names the row at fault.
void CheckRows(const std::vector<LineRow>& rows) {
  for (const LineRow& row : rows) {
    SCOPED_TRACE(row.name);
    const clitest::Run run = RunInProcess(row.args);
    EXPECT_SAME_TEXT(row.out, run.out);
    EXPECT_SAME_TEXT(row.err, run.err);
    // The message is read only from a failed status. Comparing optionals also catches a run that
    // succeeds where an error was expected, and the reverse.
    EXPECT_EQ(run.status.ok() ? std::nullopt : std::optional<std::string>(run.status.error().message),
              row.error);
  }
}

// A failed run: the error line on the error stream, the usage and an empty
// line on the output stream (the print operations follow a set output stream).
LineRow RunFailure(const char* name, std::vector<std::string> args, const std::string& help_golden,
                   const std::string& error) {
  // For {"issuer", "--ca"} the output is the usage part of issuer_help.txt plus an empty line, the
  // error stream holds "Error: flag needs an argument: --ca", and the status carries that message
  // without the prefix.
  return {name, std::move(args), UsageOf(help_golden) + "\n", "Error: " + error + "\n", error};
}

// For a first word that names no command. No usage is printed, just a hint on the error stream.
// When `error` ends with suggestions it has a line feed of its own, so an empty line comes before
// the hint; without suggestions the hint follows directly.
LineRow LookupFailure(const char* name, std::vector<std::string> args, const std::string& error) {
  return {name, std::move(args), "", "Error: " + error + "\nRun 'pemwright --help' for usage.\n", error};
}

// The help command's message for a topic that names no command, with the
// root's usage after it.
std::string UnknownTopic(const std::string& quoted_words) {
  // The caller writes the brackets and the quoting of each word itself, since the choice between
  // backquotes and double quotes is what the rows check.
  return "Unknown help topic " + quoted_words + "\n" + UsageOf("root_help.txt");
}

// Each row succeeds with an empty error stream. Two steps are at work: finding the command, which
// must pass over flags and their values, and then parsing the flags for that command. In "--ca
// x.pem server" the word x.pem is passed over as a value and server is found; in "-h server" the
// word server is passed over the same way, so the root's help appears.
TEST(CommandLineTest, SelectsCommandsAndParsesFlags) {
  const std::string root_help = clitest::ReadGolden("root_help.txt");
  const std::string issuer = kIssuerDefaults;
  // The attached-value row shows three forms side by side: "-cca.pem" gives "ca.pem", "-k=k.pem"
  // drops the "=" and gives "k.pem", and "-o=" keeps it, because nothing follows, and gives "=".
  CheckRows({
      {"no words shows the root's help", {}, root_help, "", std::nullopt},
      {"persistent flag alone at the root shows help", {"--ca", "x.pem"}, root_help, "", std::nullopt},
      {"-- keeps the lookup at the root", {"--", "server"}, root_help, "", std::nullopt},
      {"-h passes over the next word at lookup", {"-h", "server"}, root_help, "", std::nullopt},
      {"help=false does not make the root runnable", {"--help=false"}, root_help, "", std::nullopt},
      {"-h=false likewise", {"-h=false"}, root_help, "", std::nullopt},
      {"help wins over version", {"-h", "--version"}, root_help, "", std::nullopt},
      {"version flag long", {"--version"}, "pemwright version 1.2.3\n", "", std::nullopt},
      {"version flag short", {"-v"}, "pemwright version 1.2.3\n", "", std::nullopt},
      {"version passes over the next word at lookup",
       {"--version", "server"},
       "pemwright version 1.2.3\n",
       "",
       std::nullopt},
      {"alias c selects client", {"c"}, Ran("client", "", issuer), "", std::nullopt},
      {"flag value before the command word",
       {"--ca", "x.pem", "server"},
       Ran("server", "",
           "ca=\"x.pem\" key=\"ca.key\" commonName=\"name\" outputDir=\"certs\" ip=[\"127.0.0.1\"] "
           "dnsName=[]"),
       "",
       std::nullopt},
      {"extra words reach the handler",
       {"server", "extra", "words"},
       Ran("server", "\"extra\" \"words\"", kServerDefaults),
       "",
       std::nullopt},
      {"a value that looks like a flag",
       {"issuer", "-n", "-x"},
       Ran("issuer", "", "ca=\"ca.pem\" key=\"ca.key\" commonName=\"-x\" outputDir=\"certs\""),
       "",
       std::nullopt},
      {"empty value after equals",
       {"issuer", "--ca="},
       Ran("issuer", "", "ca=\"\" key=\"ca.key\" commonName=\"name\" outputDir=\"certs\""),
       "",
       std::nullopt},
      {"long flag takes the next word whatever it is",
       {"issuer", "--ca", "--key"},
       Ran("issuer", "", "ca=\"--key\" key=\"ca.key\" commonName=\"name\" outputDir=\"certs\""),
       "",
       std::nullopt},
      {"attached shorthand value",
       {"issuer", "-cca.pem", "-k=k.pem", "-o="},
       Ran("issuer", "", "ca=\"ca.pem\" key=\"k.pem\" commonName=\"name\" outputDir=\"=\""),
       "",
       std::nullopt},
      {"last of repeated values wins",
       {"issuer", "-n", "a", "--commonName", "b"},
       Ran("issuer", "", "ca=\"ca.pem\" key=\"ca.key\" commonName=\"b\" outputDir=\"certs\""),
       "",
       std::nullopt},
      {"-test. words are skipped",
       {"issuer", "-test.v", "-test.run=x"},
       Ran("issuer", "", issuer),
       "",
       std::nullopt},
      {"help=false runs the command",
       {"issuer", "--help=false", "-h=0"},
       Ran("issuer", "", issuer),
       "",
       std::nullopt},
      {"-- makes later words positional",
       {"issuer", "--", "-n", "x"},
       Ran("issuer", "\"-n\" \"x\"", issuer),
       "",
       std::nullopt},
      {"empty word and lone dash are positional",
       {"issuer", "", "-"},
       Ran("issuer", "\"\" \"-\"", issuer),
       "",
       std::nullopt},
      {"each occurrence adds one element",
       {"server", "-i", "a,b", "--ip", "c"},
       Ran("server", "",
           "ca=\"ca.pem\" key=\"ca.key\" commonName=\"name\" outputDir=\"certs\" ip=[\"a,b\" \"c\"] "
           "dnsName=[]"),
       "",
       std::nullopt},
      {"a single empty element reads as no element",
       {"server", "--ip="},
       Ran("server", "",
           "ca=\"ca.pem\" key=\"ca.key\" commonName=\"name\" outputDir=\"certs\" ip=[] dnsName=[]"),
       "",
       std::nullopt},
      {"server help", {"server", "-h"}, clitest::ReadGolden("server_help.txt"), "", std::nullopt},
      {"help command with extra words",
       {"help", "server", "extra"},
       clitest::ReadGolden("server_help.txt"),
       "",
       std::nullopt},
      {"help command with an alias", {"help", "c"}, clitest::ReadGolden("client_help.txt"), "", std::nullopt},
      {"unknown help topic still succeeds",
       {"help", "nosuch"},
       clitest::ReadGolden("help_nosuch_error.txt"),
       "",
       std::nullopt},
      // Topic words stay in backquotes unless they hold a backquote, a control
      // character or invalid UTF-8; then they are double-quoted with escapes.
      {"topic with a tab stays in backquotes",
       {"help", "a\tb", "x"},
       UnknownTopic("[`a\tb` `x`]"),
       "",
       std::nullopt},
      {"topic with U+FEFF stays in backquotes",
       {"help", "a\xef\xbb\xbf"},
       UnknownTopic("[`a\xef\xbb\xbf`]"),
       "",
       std::nullopt},
      {"topic with a backquote", {"help", "x", "a`b"}, UnknownTopic("[`x` \"a`b\"]"), "", std::nullopt},
      {"topic with a C0 control", {"help", "a\x1b"}, UnknownTopic("[\"a\\x1b\"]"), "", std::nullopt},
      {"topic with DEL", {"help", "a\x7f"}, UnknownTopic("[\"a\\x7f\"]"), "", std::nullopt},
      {"topic with a C1 control", {"help", "a\xc2\x85"}, UnknownTopic("[\"a\\u0085\"]"), "", std::nullopt},
      {"topic with the last C1 control",
       {"help", "a\xc2\x9f"},
       UnknownTopic("[\"a\\u009f\"]"),
       "",
       std::nullopt},
      {"topic with invalid UTF-8", {"help", "a\xff"}, UnknownTopic("[\"a\\xff\"]"), "", std::nullopt},
      {"version command prints through the output stream",
       {"version", "extra", "-n", "x"},
       cmd::Version + "\n",
       "",
       std::nullopt},
      {"completion with a word shows its help",
       {"completion", "nosuch"},
       clitest::ReadGolden("completion_help.txt"),
       "",
       std::nullopt},
  });
}

// LookupFailure rows fail before a command is chosen; RunFailure rows fail afterwards and show the
// usage of the command reached. In a group the message quotes what is left from the failing
// shorthand on, not the word as typed: in "-hzk" the "h" is already used up, so the text says 'z'
// in -zk. An error later in the group also keeps the help asked for by "h" from being shown.
TEST(CommandLineTest, ReportsEachError) {
  CheckRows({
      LookupFailure("case matters", {"Client"},
                    "unknown command \"Client\" for \"pemwright\"\n\nDid you mean this?\n\tclient\n"),
      LookupFailure("no suggestion", {"x"}, "unknown command \"x\" for \"pemwright\""),
      LookupFailure("unknown word after flags", {"-n", "a", "serve"},
                    "unknown command \"serve\" for \"pemwright\"\n\nDid you mean this?\n\tserver\n"),
      RunFailure("long flag at the end needs a value", {"issuer", "--ca"}, "issuer_help.txt",
                 "flag needs an argument: --ca"),
      RunFailure("shorthand at the end needs a value", {"issuer", "-c"}, "issuer_help.txt",
                 "flag needs an argument: 'c' in -c"),
      RunFailure("group ending in a shorthand that needs a value", {"issuer", "-hk"}, "issuer_help.txt",
                 "flag needs an argument: 'k' in -k"),
      RunFailure("unknown shorthand after help, no help shown", {"issuer", "-hx"}, "issuer_help.txt",
                 "unknown shorthand flag: 'x' in -x"),
      RunFailure(
          "invalid boolean", {"issuer", "--help=maybe"}, "issuer_help.txt",
          "invalid argument \"maybe\" for \"-h, --help\" flag: ParseBool: parsing \"maybe\": invalid syntax"),
      RunFailure(
          "invalid boolean by shorthand", {"issuer", "-h=yes"}, "issuer_help.txt",
          "invalid argument \"yes\" for \"-h, --help\" flag: ParseBool: parsing \"yes\": invalid syntax"),
      RunFailure("unknown long flag", {"server", "--foo"}, "server_help.txt", "unknown flag: --foo"),
      RunFailure("version flag only on the root", {"server", "--version"}, "server_help.txt",
                 "unknown flag: --version"),
      RunFailure("version shorthand only on the root", {"server", "-v"}, "server_help.txt",
                 "unknown shorthand flag: 'v' in -v"),
      RunFailure("bad syntax: dash after --", {"issuer", "---x"}, "issuer_help.txt", "bad flag syntax: ---x"),
      RunFailure("bad syntax: equals after --", {"issuer", "--=x"}, "issuer_help.txt",
                 "bad flag syntax: --=x"),
      RunFailure("unknown shorthand in the middle of a group", {"issuer", "-hzk", "x"}, "issuer_help.txt",
                 "unknown shorthand flag: 'z' in -zk"),
      // A shorthand is one character: a whole rune, or an octet that is not UTF-8.
      RunFailure("non-ASCII shorthand", {"issuer", "-\xc3\xa9"}, "issuer_help.txt",
                 "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9"),
      RunFailure("non-ASCII shorthand in a group", {"issuer", "-h\xc3\xa9"}, "issuer_help.txt",
                 "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9"),
      RunFailure("octet that is not UTF-8 in a group", {"issuer", "-h\xffk"}, "issuer_help.txt",
                 "unknown shorthand flag: '\\ufffd' in -\xffk"),
      RunFailure("dash and one rune passes over the next word at lookup", {"-\xc3\xa9", "server"},
                 "root_help.txt", "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9"),
      RunFailure("words after a shell name", {"completion", "bash", "extra"}, "completion_bash_help.txt",
                 "unknown command \"extra\" for \"pemwright completion bash\""),
      RunFailure("completion has no no-descriptions flag", {"completion", "--no-descriptions", "bash"},
                 "completion_help.txt", "unknown flag: --no-descriptions"),
      {"completion request without words",
       {"__complete"},
       UsageOf("complete_no_words_error.txt"),
       "Error: requires at least 1 arg(s), only received 0\n",
       "requires at least 1 arg(s), only received 0"},
  });
}

// With an empty version text the root loses the flag and its shorthand, so "-v" fails there just
// as it does on a subcommand.
TEST(CommandLineTest, WithoutVersionTextTheRootHasNoVersionFlag) {
  const std::unique_ptr<cli::Command> root = cmd::NewRootCommand();
  // Must come before Execute, so that the run sees a root without a version text.
  root->set_version("");
  std::ostringstream out;
  std::ostringstream err;
  root->SetOut(&out);
  root->SetErr(&err);
  const base::Status status = cli::Execute(*root, {"-v"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "unknown shorthand flag: 'v' in -v");
  // The expected usage is the golden help with the one version line cut out. That holds as long as
  // some other flag is the longest in the list; the column of descriptions follows the longest
  // flag, so the remaining lines would otherwise shift.
  std::string usage = UsageOf("root_help.txt");
  const std::string version_line = "  -v, --version             version for pemwright\n";
  // Stops the test if the golden line has changed. Without it, erase would be called with npos and
  // throw std::out_of_range instead of failing with a clear message.
  ASSERT_NE(usage.find(version_line), std::string::npos);
  usage.erase(usage.find(version_line), version_line.size());
  EXPECT_SAME_TEXT(usage + "\n", out.str());
  EXPECT_EQ(err.str(), "Error: unknown shorthand flag: 'v' in -v\n");
}

}  // namespace
