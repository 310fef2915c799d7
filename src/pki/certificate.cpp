#include "pki/certificate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "pki/files/directory.h"
#include "pki/files/file_error.h"
#include "pki/files/output_file.h"
#include "pki/files/path.h"
#include "pki/issuance.h"
#include "pki/issuance_checks.h"
#include "pki/pem/encode.h"
#include "pki/rsa/key_check.h"
#include "pki/rsa/keygen.h"
#include "pki/rsa/pkcs1.h"
#include "pki/x509/sign.h"

namespace pki {
namespace {

constexpr int kNewKeyBits = 4096;
constexpr char kCertLabel[] = "CERTIFICATE";
constexpr char kKeyLabel[] = "RSA PRIVATE KEY";
constexpr mode_t kCertMode = 0666;
constexpr mode_t kKeyMode = 0600;

// Closes one output file. A failure is logged, not returned: the file's
// contents are on the disk already, and the result of the run stands.
void closeFile(int fd, const std::string& path) {
  // The descriptor is released even when close fails, so it is never
  // retried.
  if (::close(fd) != 0) base::Log(files::FileError("close", path, errno).message);
}

}  // namespace

base::Status GenerateKeyAndCertificate(const Issuer& issuer, const x509::CertificateTemplate& tmpl,
                                       const std::string& output_dir, const KeyGenerator& generate_key) {
  // The output directory, opened once: the temporaries, the locks, the
  // renames and the syncs of both files all go through this descriptor, so
  // the pair lands in the directory that the run started in, whatever
  // happens to its path meanwhile. A failure to open it is reported where
  // the first file is opened, after the key and certificate are made.
  const OutputPaths paths = OutputPathsFor(output_dir, tmpl.common_name);
  const std::string dir_path = files::SplitPath(paths.certificate).first;
  const base::Result<std::shared_ptr<const files::Directory>> dir =
      files::Directory::Open(AT_FDCWD, dir_path, dir_path, paths.certificate);

  // Every refusal that needs no key, before one is made.
  if (base::Status refused = CheckBeforeKey(issuer, tmpl, paths, dir ? *dir : nullptr); !refused.ok()) {
    return refused;
  }

  // The new key pair, checked before it signs anything or is written.
  base::Result<rsa::PrivateKey> key = generate_key();
  if (!key) return std::move(key).error();
  if (base::Status inconsistent = rsa::CheckKeyPair(*key); !inconsistent.ok()) return inconsistent;

  // Parent and signer: the CA when there is one, else the template
  // itself and the new key. A CA certificate without its key has no signer
  // that could match it.
  const x509::Certificate* parent = nullptr;
  const rsa::PrivateKey* signer = &*key;
  static const rsa::PrivateKey kNoKey;
  if (issuer.Certificate) {
    parent = &*issuer.Certificate;
    signer = issuer.Key ? &*issuer.Key : &kNoKey;
  }

  // The certificate, built and signed before any file is touched.
  base::Result<std::vector<uint8_t>> der =
      x509::SignCertificate(tmpl, parent, rsa::PublicKeyOf(*key), *signer);
  if (!der) return std::move(der).error();

  // A temporary for each file, the certificate's first. Until both
  // are renamed into place every existing file stays as it was, and each
  // early return removes the temporaries made so far.
  if (!dir) return dir.error();
  base::Result<files::OutputFile> cert_file =
      files::OutputFile::Create(*dir, paths.certificate, kCertMode, files::Contents::kPublic);
  if (!cert_file) return std::move(cert_file).error();
  base::Result<files::OutputFile> key_file =
      files::OutputFile::Create(*dir, paths.key, kKeyMode, files::Contents::kSecret);
  if (!key_file) return std::move(key_file).error();
  // Links changed since the check above could make the two one file now.
  if (files::SameFile(key_file->target(), cert_file->target())) return OneFileError(paths);

  // The certificate's PEM text.
  if (int error = pem::Write(cert_file->fd(), kCertLabel, *der)) {
    return files::FileError("write", paths.certificate, error);
  }

  // The private key's PEM text; its DER encoding is cleared when it goes
  // out of scope.
  {
    const base::SecretBytes key_der = rsa::MarshalPkcs1PrivateKey(*key);
    if (int error = pem::Write(key_file->fd(), kKeyLabel, key_der)) {
      return files::FileError("write", paths.key, error);
    }
  }

  // Both complete on the disk before either replaces a file.
  if (base::Status failed = cert_file->Finish(); !failed.ok()) return failed;
  if (base::Status failed = key_file->Finish(); !failed.ok()) return failed;

  // The key goes into place first, then the certificate; a certificate
  // that cannot follow it puts the old key back. The files are closed
  // afterwards, the key file first; their contents are on the disk
  // already, so a failed close is only logged.
  base::Status result = files::OutputFile::CommitPair(*key_file, *cert_file);
  closeFile(key_file->ReleaseFd(), paths.key);
  closeFile(cert_file->ReleaseFd(), paths.certificate);
  return result;
}

base::Status GenerateKeyAndCertificate(const Issuer& issuer, const x509::CertificateTemplate& tmpl,
                                       const std::string& output_dir) {
  return GenerateKeyAndCertificate(issuer, tmpl, output_dir, [] { return rsa::GenerateKey(kNewKeyBits); });
}

}  // namespace pki
