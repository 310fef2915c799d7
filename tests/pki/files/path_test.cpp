#include "pki/files/path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct JoinCase {
  const char* name;
  const char* dir;
  const char* file;
  const char* joined;
};

TEST(PathTest, JoinsAndCleansByTextAlone) {
  const JoinCase cases[] = {
      // The output paths of certificate files.
      {"relative directory", "certs", "web.cert.pem", "certs/web.cert.pem"},
      {"empty directory left out", "", "web.cert.pem", "web.cert.pem"},
      {"dot and doubled slashes", "./out//", "web.cert.pem", "out/web.cert.pem"},
      {"absolute with trailing slash", "/tmp/", "web.cert.pem", "/tmp/web.cert.pem"},
      {"name with a slash", "certs", "a/b.cert.pem", "certs/a/b.cert.pem"},
      {"name climbing out", "certs", "../ca.cert.pem", "ca.cert.pem"},
      {"empty name", "certs", ".cert.pem", "certs/.cert.pem"},
      {"name ending in a slash", "certs", "x/.cert.pem", "certs/x/.cert.pem"},
      // ".." removes the element before it, unless that is ".." too.
      {"climbing past the start", "..", "x", "../x"},
      {"two levels up", "a/b", "../../x", "x"},
      {"three levels up from two", "a/b", "../../../x", "../x"},
      {"kept leading dot-dots", "../..", "x", "../../x"},
      {"dot-dot after a kept one", "../a", "../../x", "../../x"},
      // ".." right after the root goes.
      {"root then dot-dot", "/..", "x", "/x"},
      {"above the root", "/a", "../../x", "/x"},
      {"only the root", "/", "", "/"},
      // Empty results become "." and a trailing slash goes.
      {"everything cancels", "a", "..", "."},
      {"only dots", ".", ".", "."},
      {"trailing slash of the file", "a", "b/", "a/b"},
      {"both empty", "", "", ""},
      {"empty file", "a//b/", "", "a/b"},
      {"dot files are names", "a", ".b/..c", "a/.b/..c"},
  };
  for (const JoinCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pki::files::JoinPath(row.dir, row.file), row.joined);
  }
}

TEST(PathTest, CleansAnEmptyPathToDot) { EXPECT_EQ(pki::files::CleanPath(""), "."); }

// The directory and the last element, by text alone.
TEST(PathTest, SplitsAtTheLastSlash) {
  struct SplitCase {
    const char* path;
    const char* dir;
    const char* name;
  };
  const SplitCase cases[] = {
      {"name.pem", ".", "name.pem"},  {"certs/name.pem", "certs", "name.pem"},
      {"/name.pem", "/", "name.pem"}, {"a/b/", "a/b", ""},
      {"./a//b", "./a/", "b"},  // only the last slash splits
  };
  for (const SplitCase& row : cases) {
    SCOPED_TRACE(row.path);
    const auto [dir, name] = pki::files::SplitPath(row.path);
    EXPECT_EQ(dir, row.dir);
    EXPECT_EQ(name, row.name);
  }
}

}  // namespace
