/*
 * Wraps file descriptors 1 and 2 as output streams. FdBuffer sets up no put area, so single
 * characters arrive in overflow and blocks in xsputn; both end in WriteAll and record the first
 * failure.
 */
#include "cli/stream.h"

#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <streambuf>

#include "base/io.h"

namespace cli {
namespace {

class FdBuffer : public std::streambuf {
 public:
  explicit FdBuffer(int fd) : fd_(fd) {}

  // The errno of the first write that failed, or 0.
  int error() const { return error_; }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (WriteAll(fd_, std::string_view(data, static_cast<size_t>(size)))) return size;
    // WriteAll leaves the cause in errno, so it is read before any other call can change it; later
    // failures do not replace the first.
    if (error_ == 0) error_ = errno;
    return 0;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char octet = traits_type::to_char_type(c);
    return xsputn(&octet, 1) == 1 ? c : traits_type::eof();
  }

 private:
  int fd_;
  int error_ = 0;
};

class FdStream : public std::ostream {
 public:
  // The base is constructed before buffer_, so it starts with no buffer and in the bad state;
  // rdbuf attaches the buffer and clears that state.
  explicit FdStream(int fd) : std::ostream(nullptr), buffer_(fd) { rdbuf(&buffer_); }
  int error() const { return buffer_.error(); }

 private:
  FdBuffer buffer_;
};

FdStream& StandardOutputStream() {
  static FdStream stream(STDOUT_FILENO);
  return stream;
}

}  // namespace

bool WriteAll(int fd, std::string_view text) {
  const int error = base::WriteAll(fd, text);
  if (error != 0) errno = error;
  return error == 0;
}

std::ostream& StandardOutput() { return StandardOutputStream(); }

int StandardOutputError() { return StandardOutputStream().error(); }

std::ostream& StandardError() {
  static FdStream stream(STDERR_FILENO);
  return stream;
}

void WriteText(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

}  // namespace cli
