/*
 * Turns a list of strings into one CSV record and back. Writing works field by field and adds
 * quotes only where a field needs them. Reading first cuts the text into cleaned lines, skips the
 * empty ones at the start, then hands the rest to a one-shot reader; a quoted field may pull in
 * further lines, so one record can span several. A failed read returns an error text and no
 * fields.
 */
#include "cli/csv.h"

#include "base/utf8.h"
#include "cli/text.h"

namespace cli {
namespace {

constexpr char kBareQuote[] = "a double quote inside an unquoted field";
constexpr char kBadQuote[] = "a quoted field that is not closed, or has text after its closing quote";
constexpr char kNoRecord[] = "no record";

bool FieldNeedsQuotes(std::string_view field) {
  // An empty field is written as nothing at all, so a record of one empty field is the empty text,
  // which ReadCsvRecord rejects as no record.
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  size_t size = 0;
  return IsSpaceRune(base::DecodeRune(field, size));
}

// Splits the text into lines that keep their line feed, with a carriage
// return before a line feed, or at the very end, removed.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // The line feed stays on the line, so a quoted field that spans lines gets its line breaks
    // back just by joining them.
    std::string line(text.substr(0, end == std::string_view::npos ? text.size() : end + 1));
    text.remove_prefix(line.size());
    const size_t n = line.size();
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
      line.erase(n - 2, 1);
    } else if (end == std::string_view::npos && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

bool IsLineEnd(std::string_view rest) { return rest.empty() || rest == "\n"; }

// Reads the lines of one record from lines[next] on.
class RecordReader {
 public:
  // Holds a reference, so the vector must outlive the reader. `next` must be a valid index, as
  // Read takes that line without a check.
  RecordReader(const std::vector<std::string>& lines, size_t next) : lines_(lines), next_(next) {}

  base::Result<std::vector<std::string>> Read() {
    std::string_view line = lines_[next_++];
    while (true) {
      const bool more = line.empty() || line[0] != '"' ? ReadPlain(line) : ReadQuoted(line);
      // Both an error and the end of the record make the helpers return false, so the error has to
      // be tested first.
      if (!error_.empty()) return base::MakeError(error_);
      if (!more) return std::move(fields_);
    }
  }

 private:
  // Reads an unquoted field; returns true when a comma follows it.
  bool ReadPlain(std::string_view& line) {
    // After a trailing comma the line is empty or a lone line feed, which still yields a field:
    // "a," reads as "a" and "".
    const size_t comma = line.find(',');
    std::string_view field = line.substr(0, comma);
    if (comma == std::string_view::npos && !field.empty() && field.back() == '\n') field.remove_suffix(1);
    if (field.find('"') != std::string_view::npos) {
      error_ = kBareQuote;
      return false;
    }
    fields_.emplace_back(field);
    if (comma == std::string_view::npos) return false;
    line.remove_prefix(comma + 1);
    return true;
  }

  // Reads a quoted field, across lines; returns true when a comma follows it.
  bool ReadQuoted(std::string_view& line) {
    std::string field;
    line.remove_prefix(1);
    while (true) {
      const size_t quote = line.find('"');
      if (quote == std::string_view::npos) {
        field.append(line);
        if (line.empty() || next_ == lines_.size()) break;  // the quote is never closed
        line = lines_[next_++];
        continue;
      }
      field.append(line.substr(0, quote));
      line.remove_prefix(quote + 1);
      // Two quotes in a row stand for one and the field goes on: "a""b" in quotes reads as a"b.
      if (!line.empty() && line[0] == '"') {
        field += '"';
        line.remove_prefix(1);
        continue;
      }
      if (!line.empty() && line[0] == ',') {
        line.remove_prefix(1);
        fields_.push_back(std::move(field));
        return true;
      }
      if (IsLineEnd(line)) {
        fields_.push_back(std::move(field));
        return false;
      }
      break;
    }
    error_ = kBadQuote;
    return false;
  }

  const std::vector<std::string>& lines_;
  size_t next_;
  std::vector<std::string> fields_;
  std::string error_;
};

}  // namespace

std::string WriteCsvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& field = fields[i];
    if (!FieldNeedsQuotes(field)) {
      out += field;
      continue;
    }
    out += '"';
    for (const char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

base::Result<std::vector<std::string>> ReadCsvRecord(std::string_view text) {
  const std::vector<std::string> lines = SplitLines(text);
  size_t first = 0;
  while (first < lines.size() && IsLineEnd(lines[first])) ++first;
  // Past this check `first` is a valid index, as RecordReader requires.
  if (first == lines.size()) return base::MakeError(kNoRecord);
  return RecordReader(lines, first).Read();
}

}  // namespace cli
