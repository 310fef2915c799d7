#include "pki/certificate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "pki/file_error.h"
#include "pki/issuance.h"
#include "pki/path.h"
#include "pki/pem.h"
#include "pki/pkcs1.h"
#include "pki/rsa_keygen.h"
#include "pki/sign.h"

namespace pki {
namespace {

constexpr int kNewKeyBits = 4096;
constexpr char kCertSuffix[] = ".cert.pem";
constexpr char kKeySuffix[] = ".key.pem";
constexpr char kCertLabel[] = "CERTIFICATE";
constexpr char kKeyLabel[] = "RSA PRIVATE KEY";
constexpr mode_t kCertMode = 0666;
constexpr mode_t kKeyMode = 0600;

// Opens `path` for reading and writing, created with `mode` (less the
// umask) when missing, truncated when present. Returns the descriptor or the
// open error.
base::Result<int> OpenOutput(const std::string& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FileError("open", path, errno);
  return fd;
}

// Closes one output file. A failure is logged, not returned: the file's
// contents were written already, and the result of the run stands.
void closeFile(int fd, const std::string& path) {
  // The descriptor is released even when close fails, so it is never
  // retried.
  if (::close(fd) != 0) base::Log(FileError("close", path, errno).message);
}

}  // namespace

base::Status GenerateKeyAndCertificate(const Issuer& issuer, const CertificateTemplate& tmpl,
                                       const std::string& output_dir,
                                       const KeyGenerator& generate_key) {
  // 1, 2. The new key pair.
  base::Result<RsaPrivateKey> key = generate_key();
  if (!key) return std::move(key).error();

  // 3. Parent and signer: the CA when there is one, else the template
  // itself and the new key. A CA certificate without its key has no signer
  // that could match it.
  const Certificate* parent = nullptr;
  const RsaPrivateKey* signer = &*key;
  static const RsaPrivateKey kNoKey;
  if (issuer.Certificate) {
    parent = &*issuer.Certificate;
    signer = issuer.Key ? &*issuer.Key : &kNoKey;
  }

  // 4. The certificate, before any file is touched.
  base::Result<std::vector<uint8_t>> der =
      SignCertificate(tmpl, parent, PublicKeyOf(*key), *signer);
  if (!der) return std::move(der).error();

  // 5, 6. Both files, the certificate's first.
  const std::string cert_path = JoinPath(output_dir, tmpl.common_name + kCertSuffix);
  const std::string key_path = JoinPath(output_dir, tmpl.common_name + kKeySuffix);
  base::Result<int> cert_fd = OpenOutput(cert_path, kCertMode);
  if (!cert_fd) return std::move(cert_fd).error();
  base::Result<int> key_fd = OpenOutput(key_path, kKeyMode);
  if (!key_fd) {
    closeFile(*cert_fd, cert_path);
    return std::move(key_fd).error();
  }

  // 7. The certificate.
  if (int error = WritePem(*cert_fd, kCertLabel, *der)) {
    closeFile(*key_fd, key_path);
    closeFile(*cert_fd, cert_path);
    return FileError("write", cert_path, error);
  }

  // 8, 9. The private key; its encoding is cleared when it goes out of
  // scope.
  base::Status result;
  {
    const SecretBytes key_der = MarshalPkcs1PrivateKey(*key);
    if (int error = WritePem(*key_fd, kKeyLabel, key_der)) {
      result = FileError("write", key_path, error);
    }
  }

  // 10. The key file is closed before the certificate file.
  closeFile(*key_fd, key_path);
  closeFile(*cert_fd, cert_path);
  return result;
}

base::Status GenerateKeyAndCertificate(const Issuer& issuer, const CertificateTemplate& tmpl,
                                       const std::string& output_dir) {
  return GenerateKeyAndCertificate(issuer, tmpl, output_dir,
                                   [] { return GenerateRsaKey(kNewKeyBits); });
}

}  // namespace pki
