// The command line, run in-process on the program's real command tree with
// handlers that return at once: lexing, parsing, lookup, help, suggestions,
// error lines and completion requests never crash. The input is the words
// after the program name, separated by NUL octets.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cmd/root.h"

namespace {

void StubHandlers(cli::Command& command) {
  if (command.Runnable()) {
    command.set_handler([](cli::Command&, const std::vector<std::string>&) -> base::Status { return {}; });
  }
  for (const auto& child : command.children()) StubHandlers(*child);
}

std::vector<std::string> SplitWords(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (size == 0) words.clear();
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The completion request appends its error lines to this file when it is
  // named; a fuzz run must not write files.
  ::unsetenv("BASH_COMP_DEBUG_FILE");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::unique_ptr<cli::Command> root = cmd::NewRootCommand();
  StubHandlers(*root);
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  const base::Status failure = cli::Execute(*root, SplitWords(data, size));
  if (!failure.ok() && failure.error().message.empty()) std::abort();
  return 0;
}
