// Help and usage texts of a test-built tree: column widths, type words,
// defaults and the sections that only some commands have. The program's own
// texts are checked byte for byte by the end-to-end test.
#include "cli/help/help.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/flag.h"
#include "cli/run.h"
#include "cli/test_util.h"

namespace {

base::Status Nothing(cli::Command&, const std::vector<std::string>&) { return {}; }

std::unique_ptr<cli::Command> Runnable(const std::string& use, const std::string& short_text) {
  auto command = std::make_unique<cli::Command>(use);
  command->set_short(short_text);
  command->set_handler(Nothing);
  return command;
}

TEST(FlagListingTest, ColumnsTypeWordsAndDefaults) {
  cli::FlagSet set;
  set.String("file", "f", "a\"b", "read the `path` given");
  set.Bool("verbose", "", false, "talk more");
  set.Bool("colour", "", true, "paint");
  set.StringArray("tag", "t", {"a,b", " c"}, "tags");
  set.StringArray("none", "", {}, "line one\nline two");
  set.String("secret", "s", "", "not shown");
  set.Lookup("secret")->hidden = true;
  set.String("mode", "m", "", "with an implied value");
  set.Lookup("mode")->implied_value = "auto";
  set.Lookup("verbose")->implied_value = "yes";
  cli::FlagList flags;
  for (const auto& flag : set.flags()) flags.push_back(flag.get());
  // Sorted by name; the right parts start three columns after the longest left part.
  EXPECT_SAME_TEXT(
      "      --colour                 paint (default true)\n"
      "  -f, --file path              read the path given (default \"a\\\"b\")\n"
      "  -m, --mode string[=\"auto\"]   with an implied value\n"
      "      --none stringArray       line one\n"
      "                               line two\n"
      "  -t, --tag stringArray        tags (default [\"a,b\",\" c\"])\n"
      "      --verbose[=yes]          talk more\n",
      cli::FlagListing(flags));
}

TEST(HelpTextTest, SectionsThatDependOnTheCommand) {
  auto root = std::make_unique<cli::Command>("tool");
  cli::Command& run = root->AddCommand(Runnable("run [flags] <file>", ""));
  run.set_aliases({"r", "start"});
  run.set_example("  tool run x");
  auto topic = std::make_unique<cli::Command>("topics");
  topic->set_short("About topics");
  root->AddCommand(std::move(topic));
  auto hidden = Runnable("a-very-long-name", "hidden");
  hidden->set_hidden(true);
  root->AddCommand(std::move(hidden));
  cli::Command& leaf = root->AddCommand(std::make_unique<cli::Command>("leaf"));
  leaf.set_long("Only a description.  \n\t");

  // No description: the help starts with "Usage:"; the use line holds
  // "[flags]" already; no flags at all before the automatic ones.
  EXPECT_SAME_TEXT(
      "Usage:\n  tool run [flags] <file>\n\nAliases:\n  run, r, start\n\nExamples:\n  tool run x\n",
      cli::HelpText(run));
  // Not runnable and without children: the description alone.
  EXPECT_SAME_TEXT("Only a description.\n\n", cli::HelpText(leaf));
  // The hidden child widens the name and path columns but is not listed; a
  // child that is not runnable is an additional help topic.
  cli::DefineAutomaticFlags(*root);
  EXPECT_SAME_TEXT(
      "Usage:\n"
      "  tool [command]\n"
      "\n"
      "Available Commands:\n"
      "  run              \n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for tool\n"
      "\n"
      "Additional help topics:\n"
      "  tool leaf             \n"
      "  tool topics           About topics\n"
      "\n"
      "Use \"tool [command] --help\" for more information about a command.\n",
      cli::UsageText(*root));
}

TEST(HelpTextTest, UseLineAndVersionShorthand) {
  auto root = std::make_unique<cli::Command>("tool");
  root->set_version("9");
  root->PersistentFlags().Bool("verbose", "v", false, "talk more");
  cli::Command& bare = root->AddCommand(Runnable("bare", "b"));
  cli::Command& plain = root->AddCommand(std::make_unique<cli::Command>("plain"));
  plain.set_handler(Nothing);
  // Inherited flags count for " [flags]".
  EXPECT_EQ(cli::UseLine(bare), "tool bare [flags]");
  bare.set_no_flags_in_use_line(true);
  EXPECT_EQ(cli::UseLine(bare), "tool bare");
  // The version flag gets no shorthand when "v" is taken.
  cli::DefineAutomaticFlags(*root);
  EXPECT_EQ(root->Flags().Lookup("version")->shorthand, "");
  EXPECT_EQ(cli::VersionLine(*root), "tool version 9\n");
  // A tree with no flags at all shows no " [flags]".
  auto lone = std::make_unique<cli::Command>("lone");
  cli::Command& child = lone->AddCommand(Runnable("child", ""));
  EXPECT_EQ(cli::UseLine(child), "lone child");
}

}  // namespace
