#include "pki/get_issuer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/platform.h"
#include "pki/files/file_error.h"
#include "pki/pem/decode.h"
#include "pki/rsa/pkcs1_parse.h"
#include "pki/x509/parse.h"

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
  explicit Wiped(std::span<uint8_t> bytes) : bytes_(bytes) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

 private:
  std::span<uint8_t> bytes_;
};

// A file's octets in one malloc'd buffer. It grows with realloc, which moves
// a large buffer's pages instead of copying them, and is never filled
// before it is read into; so a file is resident about once, also while it
// grows.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  FileBytes& operator=(FileBytes&&) = delete;
  FileBytes(const FileBytes&) = delete;
  ~FileBytes() { Release(); }

  // Makes room for `capacity` octets in all; throws std::bad_alloc when
  // there is no memory, as the standard containers do.
  void Reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
    Prefault();
  }
  uint8_t* end() { return data_ + size_; }
  size_t room() const { return capacity_ - size_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void Grow(size_t n) { size_ += n; }
  std::span<uint8_t> span() { return {data_, size_}; }
  void Release() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  // A large buffer's pages are about to be written by read(2) one after
  // another; asking the kernel for all of them at once costs a fraction of
  // taking one page fault each. Best effort: an older kernel refuses the
  // advice, and the pages are then faulted in as before.
  void Prefault() {
    if (capacity_ < kPrefaultFrom) return;
    base::PrefaultForWriting(data_, capacity_);
  }

  static constexpr size_t kPrefaultFrom = size_t{1} << 20;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The largest CA certificate or key file that is read. Real ones take a few
// kilobytes; the bound keeps an endless device or a huge file from filling
// memory.
constexpr size_t kMaxFileSize = size_t{16} << 20;

// A file's octets and which file they came from.
struct LoadedFile {
  FileBytes bytes;
  FileId id;
};

// Reads the whole file at `path`, up to kMaxFileSize octets. Fails with the
// "open" or "read" form of the file error, or with "read PATH: file too
// large". A regular file's buffer is sized from its length; one without a
// length (a device, a pipe) grows by doubling.
base::Result<LoadedFile> ReadWholeFile(const std::string& path) {
  FileDescriptor file(base::OpenRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return files::FileError("open", path, errno);
  // One octet beyond the bound, so that reading it proves the file too large.
  constexpr size_t kLimit = kMaxFileSize + 1;
  size_t capacity = 65536;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return files::FileError("read", path, errno);
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    capacity = std::min(static_cast<size_t>(info.st_size) + 1, kLimit);
  }
  FileBytes contents;
  contents.Reserve(capacity);
  for (;;) {
    if (contents.room() == 0) {
      if (contents.size() >= kLimit) return base::MakeError("read " + path + ": file too large");
      contents.Reserve(std::min(contents.capacity() * 2, kLimit));
    }
    const ssize_t n = ::read(file.get(), contents.end(), contents.room());
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::FileError("read", path, errno);
    }
    if (n == 0) break;
    contents.Grow(static_cast<size_t>(n));
  }
  if (contents.size() > kMaxFileSize) return base::MakeError("read " + path + ": file too large");
  return LoadedFile{std::move(contents), FileId{info.st_dev, info.st_ino}};
}

}  // namespace

base::Result<Issuer> GetIssuer(const std::string& cert_path, const std::string& key_path) {
  // Both files are read before either is decoded.
  base::Result<LoadedFile> cert_loaded = ReadWholeFile(cert_path);
  if (!cert_loaded) return std::move(cert_loaded).error();
  base::Result<LoadedFile> key_loaded = ReadWholeFile(key_path);
  if (!key_loaded) return std::move(key_loaded).error();
  FileBytes* cert_file = &cert_loaded->bytes;
  FileBytes* key_file = &key_loaded->bytes;
  Wiped wipe_key_file(key_file->span());

  // The first PEM block of each; its label is not looked at.
  std::optional<pem::Block> cert_block = pem::FindBlock(cert_file->span());
  if (!cert_block) return base::MakeError(kErrNoCaBlock);
  // The file's text is no longer needed: let it go before parsing makes
  // copies of the decoded block, so that a large file is not held three times.
  cert_file->Release();
  base::Result<x509::Certificate> cert = x509::ParseCertificate(cert_block->bytes);
  if (!cert) return std::move(cert).error();

  std::optional<pem::Block> key_block = pem::FindBlock(key_file->span());
  if (!key_block) return base::MakeError(kErrNoCaKeyBlock);
  Wiped wipe_key_block(key_block->bytes);
  base::Result<rsa::PrivateKey> key = rsa::ParsePkcs1PrivateKey(key_block->bytes);
  if (!key) return std::move(key).error();

  Issuer issuer;
  issuer.Key = std::move(key).value();
  issuer.Certificate = std::move(cert).value();
  issuer.certificate_file = cert_loaded->id;
  issuer.key_file = key_loaded->id;
  return issuer;
}

}  // namespace pki
