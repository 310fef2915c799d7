#include "pki/pem/decode.h"

namespace pki::pem {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimTrailingSpacesAndTabs(std::string_view text) {
  while (!text.empty() && IsSpaceOrTab(text.back())) text.remove_suffix(1);
  return text;
}

// The line that starts at `pos`, without its line feed, and the position
// after that line feed (npos when the line runs to the end).
std::string_view LineAt(std::string_view text, size_t pos, size_t* next) {
  const size_t lf = text.find('\n', pos);
  if (lf == std::string_view::npos) {
    *next = std::string_view::npos;
    return text.substr(pos);
  }
  *next = lf + 1;
  return text.substr(pos, lf - pos);
}

// True when the END line, from just after "-----END ", holds the label and
// the dashes, then only spaces and tabs up to the line feed (one carriage
// return allowed right before it) or to the end of the text.
bool IsEndLine(std::string_view after_marker, std::string_view label) {
  if (after_marker.substr(0, label.size()) != label) return false;
  after_marker.remove_prefix(label.size());
  if (after_marker.substr(0, kDashes.size()) != kDashes) return false;
  after_marker.remove_prefix(kDashes.size());
  std::string_view rest = after_marker.substr(0, after_marker.find('\n'));
  const bool has_lf = rest.size() < after_marker.size();
  if (has_lf && !rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return TrimTrailingSpacesAndTabs(rest).empty();
}

// The value of a base64 character, or -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes the characters of `text` that `skip` does not drop, as DecodeBase64
// decodes a text made of them alone, without building that text first: a
// body that fills most of a large file is not held twice.
template <typename Skip>
std::optional<std::vector<uint8_t>> DecodeBase64Skipping(std::string_view text, Skip skip) {
  size_t count = 0;
  for (char c : text) count += skip(c) ? 0 : 1;
  if (count % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(count / 4 * 3);
  char quad[4];
  size_t filled = 0;
  size_t seen = 0;
  for (char c : text) {
    if (skip(c)) continue;
    quad[filled++] = c;
    ++seen;
    if (filled < 4) continue;
    filled = 0;
    // "=" pads only the last group: "xx==" gives one octet, "xxx=" two.
    size_t padding = 0;
    if (seen == count && quad[3] == '=') padding = quad[2] == '=' ? 2 : 1;
    uint32_t bits = 0;
    for (size_t j = 0; j < 4 - padding; ++j) {
      const int value = Base64Value(quad[j]);
      if (value < 0) return std::nullopt;
      bits |= static_cast<uint32_t>(value) << (18 - 6 * j);
    }
    out.push_back(static_cast<uint8_t>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<uint8_t>(bits >> 8));
    if (padding < 1) out.push_back(static_cast<uint8_t>(bits));
  }
  return out;
}

enum class Outcome { kFound, kResume, kNone };

// How far the last run of header lines reached: every line from `from` up to
// `to` holds a colon, and the line at `to` holds none (or `to` is the end of
// the text). A later scan that starts at a line inside that run ends at `to`
// as well, so it is not read again; without this, a file of lines with
// colons would be scanned once per END marker.
struct HeaderRun {
  size_t from = std::string_view::npos;
  size_t to = 0;
};

// Tries the block whose END marker ("-----END ") starts at `end_marker` in
// `text`, following the steps of the lenient search from the BEGIN line on.
// `search_start` is where the current search began: the start of the text,
// or just after the "-----END " of the last block given up on, which counts
// as the start of a line.
Outcome TryBlock(std::string_view text, size_t search_start, size_t end_marker, HeaderRun& run,
                 Block* block) {
  // The last BEGIN before the END marker, at the start of a line.
  const size_t found = text.substr(search_start, end_marker - search_start).rfind(kBegin);
  if (found == std::string_view::npos) return Outcome::kResume;
  const size_t begin = search_start + found;
  if (begin != search_start && text[begin - 1] != '\n') return Outcome::kResume;

  // The rest of the BEGIN line, less one carriage return before its line
  // feed and trailing spaces and tabs, is the label and five dashes. The
  // line feed exists: the END marker follows one.
  size_t pos;
  std::string_view line = LineAt(text, begin + kBegin.size(), &pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = TrimTrailingSpacesAndTabs(line);
  if (line.size() < kDashes.size() || line.substr(line.size() - kDashes.size()) != kDashes) {
    return Outcome::kResume;
  }
  const std::string_view label = line.substr(0, line.size() - kDashes.size());

  // Header lines hold a colon; the first line without one ends them.
  const size_t headers_start = pos;
  if (run.from <= pos && pos <= run.to) {
    pos = run.to;
  } else {
    for (;;) {
      size_t next;
      const std::string_view header = LineAt(text, pos, &next);
      if (header.find(':') == std::string_view::npos) break;
      if (next == std::string_view::npos) return Outcome::kNone;
      pos = next;
    }
    run = HeaderRun{headers_start, pos};
  }
  // Header lines up to the end of the text: this END line and every one
  // after it lie among them, so no block can follow.
  if (pos == text.size()) return Outcome::kNone;
  const bool has_headers = pos != headers_start;
  if (has_headers && pos == end_marker) return Outcome::kResume;
  // A label with a colon can make the END line itself read as a header; the
  // block then has no END line of its own.
  if (pos > end_marker) return Outcome::kResume;

  if (!IsEndLine(text.substr(end_marker + kEnd.size()), label)) return Outcome::kResume;

  // The body runs up to the line feed before the END marker. Spaces and
  // tabs are removed and line ends ignored before decoding.
  const std::string_view body =
      pos < end_marker ? text.substr(pos, end_marker - 1 - pos) : std::string_view();
  std::optional<std::vector<uint8_t>> bytes =
      DecodeBase64Skipping(body, [](char c) { return IsSpaceOrTab(c) || c == '\r' || c == '\n'; });
  if (!bytes) return Outcome::kResume;
  block->label = std::string(label);
  block->bytes = std::move(*bytes);
  return Outcome::kFound;
}

}  // namespace

std::optional<Block> FindBlock(std::span<const uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  constexpr std::string_view kLfEnd = "\n-----END ";
  HeaderRun run;
  size_t search_start = 0;
  for (;;) {
    // The END marker is the first "-----END " that follows a line feed, so an
    // END line never counts as the first line.
    const size_t lf = text.find(kLfEnd, search_start);
    if (lf == std::string_view::npos) return std::nullopt;
    const size_t end_marker = lf + 1;
    Block block;
    switch (TryBlock(text, search_start, end_marker, run, &block)) {
      case Outcome::kFound: return block;
      case Outcome::kNone: return std::nullopt;
      case Outcome::kResume:
        // Drop everything up to and including "-----END " and search again.
        search_start = end_marker + kEnd.size();
        break;
    }
  }
}

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  return DecodeBase64Skipping(text, [](char) { return false; });
}

}  // namespace pki::pem
