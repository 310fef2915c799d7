// One-record CSV (RFC 4180, comma as separator): the text form in which
// string-array flag values are shown and read back.
#ifndef PEMWRIGHT_CLI_CSV_H_
#define PEMWRIGHT_CLI_CSV_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli {

// Writes `fields` as one record without a line terminator. A field is put in
// double quotes, with each inner double quote doubled, when it contains a
// comma, a double quote, a carriage return or a line feed, when its first
// rune is white space, or when it is exactly a backslash and a full stop.
std::string WriteCsvRecord(const std::vector<std::string>& fields);

// Reads the first record of `text`. Empty lines before it are skipped; a
// carriage return directly before a line feed, and one that ends the text,
// is dropped, so quoted fields keep a bare line feed. Fails on a double
// quote inside an unquoted field, on a quoted field that is not closed or is
// followed by anything but a comma or the end of the line, and on a text
// with no record at all.
base::Result<std::vector<std::string>> ReadCsvRecord(std::string_view text);

}  // namespace cli

#endif  // PEMWRIGHT_CLI_CSV_H_
