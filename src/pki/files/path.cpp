/*
 * Cleans, joins and splits paths as text: CleanPath builds its result in one pass over the
 * elements, JoinPath relies on it, and SplitPath cuts its argument as it stands, uncleaned.
 */
#include "pki/files/path.h"

#include <algorithm>

namespace pki::files {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out = rooted ? "/" : "";
  // `out` up to `floor` holds the root and leading ".." elements, which a
  // later ".." cannot remove.
  size_t floor = out.size();
  size_t at = 0;
  while (at < path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view element = path.substr(at, end - at);
    at = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        // Drop the last element and the slash before it.
        const size_t slash = out.rfind('/');
        // With "../a", floor is 2 and the slash at 2 goes too, leaving ".."; with "/a", the slash
        // at 0 lies below the floor of 1 and stays as the root.
        out.resize(slash == std::string::npos || slash < floor ? floor : slash);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += element;
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view file) {
  if (dir.empty() && file.empty()) return "";
  // Joining an empty directory with a slash would turn "x" into "/x", a path from the root.
  if (dir.empty()) return CleanPath(file);
  if (file.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += file;
  return CleanPath(joined);
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace pki::files
