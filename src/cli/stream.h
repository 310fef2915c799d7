// The process's standard streams as unbuffered output streams, and writing
// one message in one piece.
#ifndef PEMWRIGHT_CLI_STREAM_H_
#define PEMWRIGHT_CLI_STREAM_H_

#include <iosfwd>
#include <string_view>

namespace cli {

// Streams that pass every write straight to file descriptor 1 or 2, so a
// message written with WriteText reaches the descriptor in one write(2)
// (repeated only when the system writes less). Created on first use.
std::ostream& StandardOutput();
std::ostream& StandardError();

// The errno of the first write to StandardOutput() that failed, 0 when
// every write so far arrived whole. A failed write also puts the stream in
// its bad state, so nothing more is written to it.
int StandardOutputError();

// Writes all of `text` to the file descriptor, repeating the write when the
// system takes less and when a signal interrupts it. Returns false when a
// write fails, with errno set (EIO when the system wrote nothing).
bool WriteAll(int fd, std::string_view text);

// Writes `text` to `out` in one piece and flushes it.
void WriteText(std::ostream& out, std::string_view text);

}  // namespace cli

#endif  // PEMWRIGHT_CLI_STREAM_H_
