/*
 * Checks writing and opening against real descriptors such as a pipe, device files and -1;
 * WriteAll returns 0 or the errno value itself, whereas OpenRetrying returns a descriptor or -1
 * and leaves the cause in errno.
 */
#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

TEST(WriteAllTest, GoesOnAfterShortWrites) {
  // Far more than a pipe holds: the writer is taken in pieces as the reader
  // drains it.
  const std::string text(1 << 20, 'x');
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  EXPECT_EQ(base::WriteAll(ends[1], text), 0);
  ::close(ends[1]);
  // The write end has to be closed before this join, because read returns 0 only once no writer is
  // left. The text may be compared only after the thread has ended.
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(received, text);
}

TEST(WriteAllTest, GivesTheErrnoOfTheWriteThatFailed) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(base::WriteAll(full, std::string("x")), ENOSPC);
  ::close(full);

  EXPECT_EQ(base::WriteAll(-1, std::string("x")), EBADF);
  EXPECT_EQ(base::WriteAll(-1, std::string()), 0);  // nothing to write, nothing tried
}

TEST(OpenRetryingTest, OpensRelativeToTheFolderGiven) {
  const int dir = ::open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const int fd = base::OpenRetrying(dir, "null", O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // Cleared so that a stale ENOENT cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(base::OpenRetrying(dir, "no such file here", O_RDONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENOENT);
  ::close(dir);
}

}  // namespace
