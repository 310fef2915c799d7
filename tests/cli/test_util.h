// Helpers for the command-line tests: golden files, a readable byte diff,
// and an in-process run of the program's command tree.
#ifndef PEMWRIGHT_TESTS_CLI_TEST_UTIL_H_
#define PEMWRIGHT_TESTS_CLI_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "cli/cli.h"
#include "cmd/root.h"

namespace clitest {

inline std::string ReadGolden(const std::string& name) {
  std::ifstream file(std::string(PEMWRIGHT_TESTDATA) + "/cli/" + name, std::ios::binary);
  EXPECT_TRUE(file.good()) << "missing golden file " << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The golden help text without its description and the empty line after it:
// the usage text.
inline std::string UsageOf(const std::string& golden_help) {
  std::string text = ReadGolden(golden_help);
  const size_t usage = text.find("Usage:");
  return usage == std::string::npos ? text : text.substr(usage);
}

// Where two texts first differ, with the octets around it in hex.
inline std::string ByteDiff(const std::string& expected, const std::string& actual) {
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  if (at == expected.size() && at == actual.size()) return "equal";
  auto hex = [at](const std::string& text) {
    std::string out;
    const size_t from = at >= 8 ? at - 8 : 0;
    for (size_t i = from; i < text.size() && i < at + 8; ++i) {
      char octet[4];
      std::snprintf(octet, sizeof octet, i == at ? "[%02x" : " %02x", static_cast<unsigned char>(text[i]));
      out += octet;
      if (i == at) out += ']';
    }
    return out;
  };
  return "first difference at octet " + std::to_string(at) + " (expected size " +
         std::to_string(expected.size()) + ", actual " + std::to_string(actual.size()) +
         ")\n  expected:" + hex(expected) + "\n  actual:  " + hex(actual) + "\n--- expected ---\n" +
         expected + "\n--- actual ---\n" + actual;
}

#define EXPECT_SAME_TEXT(expected, actual)                                                          \
  do {                                                                                              \
    const std::string expected_text_ = (expected);                                                  \
    const std::string actual_text_ = (actual);                                                      \
    EXPECT_TRUE(expected_text_ == actual_text_) << clitest::ByteDiff(expected_text_, actual_text_); \
  } while (0)

// One in-process run of the program's command tree, with the root's version
// text set to "1.2.3" and both streams captured. With an output stream set,
// the print operations (usage after an error, the help-topic message, the
// version command) write to it as well.
struct Run {
  std::string out;
  std::string err;
  base::Status status;
};

// Replaces the handlers of the certificate commands with one that writes
// "ran <name> <positional words>" and the values of its flags.
inline void StubHandlers(cli::Command& root) {
  for (const auto& child : root.children()) {
    const std::string name(child->Name());
    if (name != "issuer" && name != "server" && name != "client") continue;
    child->set_handler([](cli::Command& command, const std::vector<std::string>& words) {
      std::string line = "ran " + std::string(command.Name()) + " [";
      for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) line += ' ';
        line += base::Quote(words[i]);
      }
      line += "]";
      for (const char* flag : {"ca", "key", "commonName", "outputDir"}) {
        line += std::string(" ") + flag + "=" + base::Quote(*command.GetString(flag));
      }
      for (const char* flag : {"ip", "dnsName"}) {
        const base::Result<std::vector<std::string>> list = command.GetStringArray(flag);
        if (!list) continue;
        line += std::string(" ") + flag + "=[";
        for (size_t i = 0; i < list->size(); ++i) {
          if (i > 0) line += ' ';
          line += base::Quote((*list)[i]);
        }
        line += "]";
      }
      command.OutOrStdout() << line << "\n";
      return base::Status();
    });
  }
}

inline Run RunInProcess(const std::vector<std::string>& args) {
  const std::unique_ptr<cli::Command> root = cmd::NewRootCommand();
  root->set_version("1.2.3");
  StubHandlers(*root);
  std::ostringstream out;
  std::ostringstream err;
  root->SetOut(&out);
  root->SetErr(&err);
  Run run;
  run.status = cli::Execute(*root, args);
  run.out = out.str();
  run.err = err.str();
  return run;
}

}  // namespace clitest

#endif  // PEMWRIGHT_TESTS_CLI_TEST_UTIL_H_
