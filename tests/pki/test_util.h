// Helpers shared by the pki tests: hex diffs, temporary directories, running
// the openssl and python tools, and a DER tree read back by an independent
// parser (openssl asn1parse).
#ifndef PEMWRIGHT_TESTS_PKI_TEST_UTIL_H_
#define PEMWRIGHT_TESTS_PKI_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace pki_test {

using Bytes = std::vector<uint8_t>;

inline std::string Hex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Compares two byte strings; on a mismatch shows both in hex from 8 octets
// before the first difference, with a caret under it.
inline ::testing::AssertionResult BytesEqual(std::span<const uint8_t> actual,
                                             std::span<const uint8_t> expected) {
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  if (at == actual.size() && at == expected.size()) return ::testing::AssertionSuccess();
  const size_t from = at > 8 ? at - 8 : 0;
  auto window = [&](std::span<const uint8_t> s) {
    return Hex(
        s.subspan(std::min(from, s.size()), std::min<size_t>(32, s.size() - std::min(from, s.size()))));
  };
  return ::testing::AssertionFailure()
         << "first difference at offset " << at << " (lengths " << actual.size() << " and " << expected.size()
         << ")\n  actual:   " << window(actual) << "\n  expected: " << window(expected) << "\n            "
         << std::string(2 * (at - from), ' ') << "^";
}

// A fresh directory, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pemwright-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output only
};

// Runs `command` with /bin/sh and returns its exit status and output.
inline CommandResult Run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// One element of a DER tree as openssl asn1parse reports it.
struct Asn1Node {
  size_t offset = 0;
  size_t header_length = 0;
  size_t length = 0;
  bool constructed = false;
  std::string type;  // "SEQUENCE", "INTEGER", "cont [ 3 ]", "PRINTABLESTRING", ...
  std::vector<Asn1Node> children;

  size_t size() const { return children.size(); }
  const Asn1Node& operator[](size_t i) const { return children.at(i); }
  Bytes Whole(const Bytes& der) const {
    return Bytes(der.begin() + static_cast<std::ptrdiff_t>(offset),
                 der.begin() + static_cast<std::ptrdiff_t>(offset + header_length + length));
  }
  Bytes Content(const Bytes& der) const {
    return Bytes(der.begin() + static_cast<std::ptrdiff_t>(offset + header_length),
                 der.begin() + static_cast<std::ptrdiff_t>(offset + header_length + length));
  }
};

// Parses `der` with openssl asn1parse into a tree; the root is a synthetic
// node whose children are the top-level elements. Fails the test when the
// tool rejects the input.
inline Asn1Node ParseDer(const Bytes& der) {
  TempDir dir;
  WriteFile(dir / "in.der", der);
  const CommandResult parsed = Run("openssl asn1parse -inform DER -in " + (dir / "in.der") + " 2>/dev/null");
  EXPECT_EQ(parsed.status, 0) << "openssl asn1parse rejected " << Hex(der);
  Asn1Node root;
  root.constructed = true;
  root.length = der.size();
  std::vector<Asn1Node*> stack{&root};
  std::istringstream lines(parsed.output);
  std::string line;
  while (std::getline(lines, line)) {
    // "  10:d=3  hl=2 l=   1 prim: INTEGER           :02"
    Asn1Node node;
    int depth = 0;
    char form[5] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%zu:d=%d hl=%zu l=%zu %4[a-z]:%n", &node.offset, &depth,
                    &node.header_length, &node.length, form, &consumed) < 5) {
      continue;
    }
    node.constructed = std::string(form) == "cons";
    std::string type = line.substr(static_cast<size_t>(consumed));
    type = type.substr(0, type.find(':'));
    if (const size_t dump = type.find("[HEX DUMP]"); dump != std::string::npos) type.resize(dump);
    type.erase(0, type.find_first_not_of(' '));
    type.erase(type.find_last_not_of(' ') + 1);
    node.type = type;
    stack.resize(static_cast<size_t>(depth) + 1);
    stack.back()->children.push_back(node);
    stack.push_back(&stack.back()->children.back());
  }
  return root;
}

}  // namespace pki_test

#endif  // PEMWRIGHT_TESTS_PKI_TEST_UTIL_H_
