// Purely textual path handling; the file system is never consulted.
#ifndef PEMWRIGHT_PKI_FILES_PATH_H_
#define PEMWRIGHT_PKI_FILES_PATH_H_

#include <string>
#include <string_view>
#include <utility>

namespace pki::files {

// Returns the shortest path that names the same file as `path` by text
// alone: runs of slashes become one, "." elements go, each ".." goes with
// the element before it when that exists and is not "..", ".." right after
// the root of an absolute path goes, a trailing slash goes (except in "/"),
// and an empty result becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty ones of `dir` and `file` with "/" and cleans the
// result; returns "" when both are empty.
std::string JoinPath(std::string_view dir, std::string_view file);

// Splits `path` at its last slash into its directory ("." when it has none,
// "/" for the root) and its last element.
std::pair<std::string, std::string> SplitPath(const std::string& path);

}  // namespace pki::files

#endif  // PEMWRIGHT_PKI_FILES_PATH_H_
