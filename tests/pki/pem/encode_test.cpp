#include "pki/pem/encode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pki/test_util.h"

namespace {

using pki_test::Bytes;

Bytes Counting(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

struct PemCase {
  const char* name;
  Bytes der;
  const char* body;  // the base64 lines between the begin and end lines
};

TEST(PemTest, EncodesBase64InLinesOf64) {
  const PemCase cases[] = {
      // No body line at all for no octets: never an empty line.
      {"empty", {}, ""},
      // RFC 4648 section 10: padding for one and two octets left over.
      {"f", pki_test::ToBytes("f"), "Zg==\n"},
      {"fo", pki_test::ToBytes("fo"), "Zm8=\n"},
      {"foo", pki_test::ToBytes("foo"), "Zm9v\n"},
      {"foob", pki_test::ToBytes("foob"), "Zm9vYg==\n"},
      {"fooba", pki_test::ToBytes("fooba"), "Zm9vYmE=\n"},
      {"foobar", pki_test::ToBytes("foobar"), "Zm9vYmFy\n"},
      {"all alphabet ends", pki_test::FromHex("fbffbf"), "+/+/\n"},
      // Every 6-bit value once, in order: the characters are computed, and
      // each range boundary (Z/a, z/0, 9/+, +//) is crossed.
      {"every value in order",
       pki_test::FromHex("00108310518720928b30d38f41149351559761969b71d79f8218a39259a7a29aabb2dbafc31cb3d35db"
                         "7e39ebbf3dfbf"),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/\n"},
      // 48 octets fill exactly one line of 64 characters, and no empty line
      // follows it.
      {"one full line", Counting(48), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"},
      {"one octet into the second line", Counting(49),
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\nMA==\n"},
      {"two full lines", Counting(96),
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"
       "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5f\n"},
  };
  for (const PemCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pki::pem::Encode("CERTIFICATE", row.der),
              std::string("-----BEGIN CERTIFICATE-----\n") + row.body + "-----END CERTIFICATE-----\n");
  }
}

TEST(PemTest, WriterWritesTheSameTextToAFile) {
  pki_test::TempDir dir;
  for (size_t size : {0, 1, 47, 48, 49, 96, 1000}) {
    SCOPED_TRACE(size);
    const std::string path = dir / "out.pem";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pki::pem::Write(fd, "RSA PRIVATE KEY", Counting(size)), 0);
    ::close(fd);
    const Bytes written = pki_test::ReadFile(path);
    EXPECT_EQ(std::string(written.begin(), written.end()),
              pki::pem::Encode("RSA PRIVATE KEY", Counting(size)));
  }
}

TEST(PemTest, WriterReturnsTheFirstWriteError) {
  // A full device refuses the begin line already.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(pki::pem::Write(full, "CERTIFICATE", Counting(100)), ENOSPC);
  ::close(full);

  pki_test::TempDir dir;
  pki_test::WriteFile(dir / "read-only", {});
  const int read_only = ::open((dir / "read-only").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  EXPECT_EQ(pki::pem::Write(read_only, "CERTIFICATE", Counting(100)), EBADF);
  ::close(read_only);
}

}  // namespace
