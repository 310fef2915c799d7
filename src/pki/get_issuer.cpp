// Loading the CA that signs server and client certificates: GetIssuer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pki/certificate.h"
#include "pki/file_error.h"
#include "pki/pem_decode.h"
#include "pki/pkcs1_parse.h"
#include "pki/x509_parse.h"

namespace pki {
namespace {

constexpr char kErrNoCaBlock[] = "failed to decode CA";
constexpr char kErrNoCaKeyBlock[] = "failed to decode CA key";

// Closes the descriptor it holds when it goes out of scope. The file is only
// read, so an error on closing cannot lose anything.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Overwrites the octets of a key file and of its decoded block when they go
// out of scope, so that no copy of the CA key is left behind in freed memory.
class Wiped {
 public:
  explicit Wiped(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

 private:
  std::vector<uint8_t>& bytes_;
};

// The largest CA certificate or key file that is read. Real ones take a few
// kilobytes; the bound keeps an endless device or a huge file from filling
// memory.
constexpr size_t kMaxFileSize = size_t{16} << 20;

// Reads the whole file at `path`, up to kMaxFileSize octets. Fails with the
// "open" or "read" form of the file error, or with "read PATH: file too
// large". The buffer is sized from the file's length where it has one, so a
// large file is held once, not copied while it grows.
base::Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  FileDescriptor file(fd);
  if (file.get() < 0) return FileError("open", path, errno);
  // One octet beyond the bound, so that reading it proves the file too large.
  size_t capacity = 16384;
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    capacity = std::min(static_cast<size_t>(info.st_size), kMaxFileSize) + 1;
  }
  std::vector<uint8_t> contents(capacity);
  size_t used = 0;
  for (;;) {
    if (used == contents.size()) {
      if (used > kMaxFileSize) return base::MakeError("read " + path + ": file too large");
      contents.resize(std::min(used * 2, kMaxFileSize + 1));
    }
    const ssize_t n = ::read(file.get(), contents.data() + used, contents.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("read", path, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > kMaxFileSize) return base::MakeError("read " + path + ": file too large");
  contents.resize(used);
  return contents;
}

}  // namespace

base::Result<Issuer> GetIssuer(const std::string& cert_path, const std::string& key_path) {
  // Both files are read before either is decoded.
  base::Result<std::vector<uint8_t>> cert_file = ReadWholeFile(cert_path);
  if (!cert_file) return std::move(cert_file).error();
  base::Result<std::vector<uint8_t>> key_file = ReadWholeFile(key_path);
  if (!key_file) return std::move(key_file).error();
  Wiped wipe_key_file(*key_file);

  // The first PEM block of each; its label is not looked at.
  std::optional<PemBlock> cert_block = FindPemBlock(*cert_file);
  if (!cert_block) return base::MakeError(kErrNoCaBlock);
  // The file's text is no longer needed: let it go before parsing makes
  // copies of the decoded block, so that a large file is not held three times.
  std::vector<uint8_t>().swap(*cert_file);
  base::Result<Certificate> cert = ParseCertificate(cert_block->bytes);
  if (!cert) return std::move(cert).error();

  std::optional<PemBlock> key_block = FindPemBlock(*key_file);
  if (!key_block) return base::MakeError(kErrNoCaKeyBlock);
  Wiped wipe_key_block(key_block->bytes);
  base::Result<RsaPrivateKey> key = ParsePkcs1PrivateKey(key_block->bytes);
  if (!key) return std::move(key).error();

  Issuer issuer;
  issuer.Key = std::move(key).value();
  issuer.Certificate = std::move(cert).value();
  return issuer;
}

}  // namespace pki
