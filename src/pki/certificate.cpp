#include "pki/certificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "pki/files/directory.h"
#include "pki/files/directory_lock.h"
#include "pki/files/file_error.h"
#include "pki/files/output_file.h"
#include "pki/files/path.h"
#include "pki/files/target.h"
#include "pki/issuance.h"
#include "pki/pem/encode.h"
#include "pki/rsa/key_check.h"
#include "pki/rsa/keygen.h"
#include "pki/rsa/pkcs1.h"
#include "pki/x509/sign.h"

namespace pki {
namespace {

constexpr int kNewKeyBits = 4096;
constexpr char kCertSuffix[] = ".cert.pem";
constexpr char kKeySuffix[] = ".key.pem";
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

base::Error oneFileError(const OutputPaths& paths) {
  return base::MakeError("output " + paths.key + " and " + paths.certificate +
                         " are the same file");
}

// Refuses, before any key is made, a key path and certificate path that lead
// to one file (through links, as hard links, or by "..": the same name in
// the same directory, existing or not), where the certificate would replace
// the key just written; and a directory whose lock could not be had
// (DirectoryLock::Check). A path that cannot be looked up is left to the
// step that opens it.
base::Status refuseOneFile(const std::shared_ptr<const files::Directory>& dir,
                           const OutputPaths& paths) {
  const base::Result<files::Target> cert =
      files::Resolve(dir, files::SplitPath(paths.certificate).second, paths.certificate);
  const base::Result<files::Target> key =
      files::Resolve(dir, files::SplitPath(paths.key).second, paths.key);
  if (cert && key && files::SameFile(*key, *cert)) return oneFileError(paths);
  for (const base::Result<files::Target>* target : {&key, &cert}) {
    if (!*target) continue;
    if (base::Status failed = files::DirectoryLock::Check(*(*target)->dir)) return failed;
  }
  return std::nullopt;
}

}  // namespace

base::Status GenerateKeyAndCertificate(const Issuer& issuer, const x509::CertificateTemplate& tmpl,
                                       const std::string& output_dir,
                                       const KeyGenerator& generate_key) {
  // The output directory, opened once: the temporaries, the locks, the
  // renames and the syncs of both files all go through this descriptor, so
  // the pair lands in the directory that the run started in, whatever
  // happens to its path meanwhile. A failure to open it is reported where
  // the first file is opened, after the key and certificate are made.
  const OutputPaths paths = OutputPathsFor(output_dir, tmpl.common_name);
  const std::string dir_path = files::SplitPath(paths.certificate).first;
  const base::Result<std::shared_ptr<const files::Directory>> dir =
      files::Directory::Open(AT_FDCWD, dir_path, dir_path, paths.certificate);
  if (dir) {
    if (base::Status refused = refuseOneFile(*dir, paths)) return refused;
  }

  // The new key pair, checked before it signs anything or is written.
  base::Result<rsa::PrivateKey> key = generate_key();
  if (!key) return std::move(key).error();
  if (base::Status inconsistent = rsa::CheckKeyPair(*key)) return inconsistent;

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
  if (files::SameFile(key_file->target(), cert_file->target())) return oneFileError(paths);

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
  if (base::Status failed = cert_file->Finish()) return failed;
  if (base::Status failed = key_file->Finish()) return failed;

  // The key goes into place first, then the certificate; a certificate
  // that cannot follow it puts the old key back. The files are closed
  // afterwards, the key file first; their contents are on the disk
  // already, so a failed close is only logged.
  const base::Status result = files::OutputFile::CommitPair(*key_file, *cert_file);
  closeFile(key_file->ReleaseFd(), paths.key);
  closeFile(cert_file->ReleaseFd(), paths.certificate);
  return result;
}

OutputPaths OutputPathsFor(const std::string& output_dir, const std::string& common_name) {
  return {files::JoinPath(output_dir, common_name + kCertSuffix),
          files::JoinPath(output_dir, common_name + kKeySuffix)};
}

base::Status CheckOutputsAreNotCa(const OutputPaths& outputs, const std::string& ca_cert_path,
                                  const std::string& ca_key_path) {
  const auto same_file = [](const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  };
  for (const std::string* output : {&outputs.certificate, &outputs.key}) {
    if (same_file(*output, ca_cert_path)) {
      return base::MakeError("output " + *output + " is the CA certificate");
    }
    if (same_file(*output, ca_key_path)) return base::MakeError("output " + *output + " is the CA key");
  }
  return std::nullopt;
}

base::Status GenerateKeyAndCertificate(const Issuer& issuer, const x509::CertificateTemplate& tmpl,
                                       const std::string& output_dir) {
  return GenerateKeyAndCertificate(issuer, tmpl, output_dir,
                                   [] { return rsa::GenerateKey(kNewKeyBits); });
}

}  // namespace pki
