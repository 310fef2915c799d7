#include "pki/pem_decode.h"

namespace pki {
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

enum class Outcome { kFound, kResume, kNone };

// Tries the block whose END marker ("-----END ") starts at `end_marker` in
// `text`, following the steps of the lenient search from the BEGIN line on.
Outcome TryBlock(std::string_view text, size_t end_marker, PemBlock* block) {
  // The last BEGIN before the END marker, at the start of a line.
  const size_t begin = text.substr(0, end_marker).rfind(kBegin);
  if (begin == std::string_view::npos || (begin != 0 && text[begin - 1] != '\n')) {
    return Outcome::kResume;
  }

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
  bool has_headers = false;
  for (;;) {
    size_t next;
    const std::string_view header = LineAt(text, pos, &next);
    if (header.find(':') == std::string_view::npos) break;
    if (next == std::string_view::npos) return Outcome::kNone;
    has_headers = true;
    pos = next;
  }
  if (has_headers && pos == end_marker) return Outcome::kResume;
  // A label with a colon can make the END line itself read as a header; the
  // block then has no END line of its own.
  if (pos > end_marker) return Outcome::kResume;

  if (!IsEndLine(text.substr(end_marker + kEnd.size()), label)) return Outcome::kResume;

  // The body runs up to the line feed before the END marker. Spaces and
  // tabs are removed and line ends ignored before decoding.
  std::string body;
  if (pos < end_marker) {
    for (char c : text.substr(pos, end_marker - 1 - pos)) {
      if (!IsSpaceOrTab(c) && c != '\r' && c != '\n') body.push_back(c);
    }
  }
  std::optional<std::vector<uint8_t>> bytes = DecodeBase64(body);
  if (!bytes) return Outcome::kResume;
  block->label = std::string(label);
  block->bytes = std::move(*bytes);
  return Outcome::kFound;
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

}  // namespace

std::optional<PemBlock> FindPemBlock(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  for (;;) {
    // The END marker is the first "-----END " that follows a line feed, so an
    // END line never counts as the first line.
    const size_t lf = text.find(std::string("\n").append(kEnd));
    if (lf == std::string_view::npos) return std::nullopt;
    const size_t end_marker = lf + 1;
    PemBlock block;
    switch (TryBlock(text, end_marker, &block)) {
      case Outcome::kFound:
        return block;
      case Outcome::kNone:
        return std::nullopt;
      case Outcome::kResume:
        // Drop everything up to and including "-----END " and search again.
        text.remove_prefix(end_marker + kEnd.size());
        break;
    }
  }
}

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const std::string_view quad = text.substr(i, 4);
    const bool last = i + 4 == text.size();
    // "=" pads only the last group: "xx==" gives one octet, "xxx=" two.
    size_t padding = 0;
    if (last && quad[3] == '=') padding = quad[2] == '=' ? 2 : 1;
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

}  // namespace pki
