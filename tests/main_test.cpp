// Runs the built program and compares standard output, standard error and
// the exit status together with the golden texts.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli/completion/scripts.h"
#include "cli/test_util.h"
#include "cmd/version.h"

namespace {

using clitest::ReadGolden;

// The status stays -1 when the program could not be started or was ended by a signal, which
// matches no expected status.
struct Process {
  std::string out;
  std::string err;
  int status = -1;
};

// Reads both pipes until they close, so that neither can fill up and block the program.
void Drain(int out_fd, int err_fd, Process& process) {
  // Takes over both descriptors and closes them. Index i pairs a descriptor with the string that
  // collects its output.
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&process.out, &process.err};
  int open = 2;
  while (open > 0) {
    // There is no timeout, so poll returns early only on an error such as an interrupting signal,
    // and is tried again.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and
      // the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // One read per round is enough: what does not fit in the buffer makes poll report the pipe
      // again.
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
        continue;
      }
      // End of file and a read error both end this stream.
      close(fds[i].fd);
      // Poll ignores negative descriptors, so the other stream can go on alone.
      fds[i].fd = -1;
      --open;
    }
  }
}

// Starts the program with both streams on pipes, collects them to the end, then fetches the exit
// status. Failures are recorded as expectations and a Process is returned in any case.
Process RunProgram(const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The child has no use for the read ends it inherits; only this process reads.
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  // In a cross build the emulator runs the program: the kernel here cannot.
  std::vector<std::string> argv_text;
  // posix_spawn does not search PATH, so whichever word comes first must be a path.
  if (*PEMWRIGHT_EMULATOR != '\0') argv_text.push_back(PEMWRIGHT_EMULATOR);
  argv_text.push_back(PEMWRIGHT_BINARY);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change from here until the spawn. The list
  // must end with a null pointer.
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);
  char tz[] = "TZ=UTC";
  // The program sees TZ and nothing else, so the settings of whoever runs the tests cannot change
  // its output.
  char* envp[] = {tz, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // The write ends must be closed here before draining. While this process held one open, the pipe
  // would never reach end of file and Drain would wait forever. After a failed spawn this also
  // lets Drain return at once.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Process process;
  EXPECT_EQ(spawned, 0);
  Drain(out_pipe[0], err_pipe[0], process);
  int status = 0;
  // Waiting comes after draining, as a program blocked on a full pipe would never exit.
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    process.status = WEXITSTATUS(status);
  return process;
}

// Without a fatal text, the run must exit with 0 and err is the whole of standard error.
struct Row {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;                   // before the fatal log entry
  std::optional<std::string> fatal;  // the error text of the fatal log entry, which sets status 1
};

// With a fatal text, standard error is compared in two parts: row.err must match its start
// exactly, and the rest must be one log entry, a time stamp followed by the text.
void CheckRow(const Row& row) {
  SCOPED_TRACE(row.name);
  const Process process = RunProgram(row.args);
  EXPECT_SAME_TEXT(row.out, process.out);
  EXPECT_EQ(process.status, row.fatal ? 1 : 0);
  if (!row.fatal) {
    EXPECT_SAME_TEXT(row.err, process.err);
    return;
  }
  // Stops here when the output is too short, because substr throws if its start lies past the end.
  ASSERT_GE(process.err.size(), row.err.size());
  EXPECT_SAME_TEXT(row.err, process.err.substr(0, row.err.size()));
  const std::string entry = process.err.substr(row.err.size());
  // The stamp is 20 characters: 10 for the date, 8 for the time and a space after each. The substr
  // below relies on that length.
  static const std::regex kStamp("^[0-9]{4}/[0-1][0-9]/[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] ");
  EXPECT_TRUE(std::regex_search(entry, kStamp)) << entry;
  std::string text = *row.fatal;
  // The log entry ends in exactly one newline, so a text that already has one, like the "Did you
  // mean this?" row, gets no second. The text must not be empty, since back() needs a character.
  if (text.back() != '\n') text += '\n';
  // An entry shorter than the stamp is compared whole, so the failure shows what was printed.
  EXPECT_SAME_TEXT(text, entry.size() >= 20 ? entry.substr(20) : entry);
}

TEST(EndToEndTest, HelpTexts) {
  // Several spellings of a request must give the same text, so these three are read once and
  // shared between rows.
  const std::string root = ReadGolden("root_help.txt");
  const std::string server = ReadGolden("server_help.txt");
  const std::string client = ReadGolden("client_help.txt");
  const Row rows[] = {
      {"root alone", {}, root, "", std::nullopt},
      {"root help flag", {"--help"}, root, "", std::nullopt},
      {"help command", {"help"}, root, "", std::nullopt},
      {"help flag passes over the command word", {"-h", "server"}, root, "", std::nullopt},
      {"server help flag", {"server", "--help"}, server, "", std::nullopt},
      {"help server", {"help", "server"}, server, "", std::nullopt},
      {"client help", {"client", "--help"}, client, "", std::nullopt},
      {"alias help", {"c", "--help"}, client, "", std::nullopt},
      {"help with alias", {"help", "c"}, client, "", std::nullopt},
      {"issuer help", {"issuer", "--help"}, ReadGolden("issuer_help.txt"), "", std::nullopt},
      {"version help", {"version", "--help"}, ReadGolden("version_help.txt"), "", std::nullopt},
      {"completion help", {"completion"}, ReadGolden("completion_help.txt"), "", std::nullopt},
      {"bash help",
       {"completion", "bash", "--help"},
       ReadGolden("completion_bash_help.txt"),
       "",
       std::nullopt},
      {"zsh help", {"completion", "zsh", "-h"}, ReadGolden("completion_zsh_help.txt"), "", std::nullopt},
      {"fish help", {"help", "completion", "fish"}, ReadGolden("completion_fish_help.txt"), "", std::nullopt},
      {"powershell help",
       {"completion", "powershell", "--help"},
       ReadGolden("completion_powershell_help.txt"),
       "",
       std::nullopt},
      {"unknown help topic", {"help", "nosuch"}, "", ReadGolden("help_nosuch_error.txt"), std::nullopt},
  };
  for (const Row& row : rows) CheckRow(row);
}

TEST(EndToEndTest, VersionAndScripts) {
  // The version and the scripts come from the same functions the program is built with, so these
  // rows test that the command line picks the right one and prints it unchanged. In the completion
  // rows the number after the colon is the directive named on standard error: 4 for NoFileComp, 0
  // for Default.
  const Row rows[] = {
      {"version flag", {"--version"}, "pemwright version " + cmd::Version + "\n", "", std::nullopt},
      {"version shorthand", {"-v"}, "pemwright version " + cmd::Version + "\n", "", std::nullopt},
      {"version command writes to standard error",
       {"version", "extra", "--ca", "x"},
       "",
       cmd::Version + "\n",
       std::nullopt},
      {"bash script", {"completion", "bash"}, cli::BashCompletionScript("pemwright", true), "", std::nullopt},
      {"zsh script without descriptions",
       {"completion", "zsh", "--no-descriptions"},
       cli::ZshCompletionScript("pemwright", false),
       "",
       std::nullopt},
      {"fish script", {"completion", "fish"}, cli::FishCompletionScript("pemwright", true), "", std::nullopt},
      {"powershell script",
       {"completion", "powershell"},
       cli::PowerShellCompletionScript("pemwright", true),
       "",
       std::nullopt},
      {"completion request",
       {"__complete", "i"},
       "issuer\tIssuer commands\n:4\n",
       "Completion ended with directive: ShellCompDirectiveNoFileComp\n",
       std::nullopt},
      {"failed completion request still succeeds",
       {"__complete", "nosuch", ""},
       ":0\n",
       "[Debug] [Error] unable to find a command for arguments: [nosuch]\n"
       "Completion ended with directive: ShellCompDirectiveDefault\n",
       std::nullopt},
  };
  for (const Row& row : rows) CheckRow(row);
}

TEST(EndToEndTest, Failures) {
  // The error appears twice: first as the "Error:" text with its usage or hint, then in the fatal
  // log entry. The two octets c3 a9 are one UTF-8 character and must be reported together. The
  // "--%d" row would come out changed if the message were ever used as a format string.
  const Row rows[] = {
      {"mistyped command",
       {"serve"},
       "",
       ReadGolden("serve_error.txt"),
       "unknown command \"serve\" for \"pemwright\"\n\nDid you mean this?\n\tserver\n"},
      {"unknown command without suggestions",
       {"x"},
       "",
       "Error: unknown command \"x\" for \"pemwright\"\nRun 'pemwright --help' for usage.\n",
       "unknown command \"x\" for \"pemwright\""},
      {"unknown flag", {"server", "--foo"}, "", ReadGolden("server_foo_error.txt"), "unknown flag: --foo"},
      {"completion request without words",
       {"__complete"},
       "",
       ReadGolden("complete_no_words_error.txt"),
       "requires at least 1 arg(s), only received 0"},
      {"a shorthand is a whole character",
       {"server", "-\xc3\xa9"},
       "",
       "Error: unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9\n" + clitest::UsageOf("server_help.txt") +
           "\n",
       "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9"},
      {"per-cent sign kept",
       {"issuer", "--%d"},
       "",
       "Error: unknown flag: --%d\n" + clitest::UsageOf("issuer_help.txt") + "\n",
       "unknown flag: --%d"},
  };
  for (const Row& row : rows) CheckRow(row);
}

}  // namespace
