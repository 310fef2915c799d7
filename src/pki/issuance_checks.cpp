/*
 * Derives an issuance's two output paths and refuses requests that must not go ahead.
 * CheckBeforeKey looks up each path once in the held directory and hands the same two results to
 * the file checks, so they judge one view of the files. An empty result makes a file check pass,
 * while the template checks need no directory and run regardless. The first refusal ends the
 * sequence.
 */
#include "pki/issuance_checks.h"

#include <optional>
#include <utility>

#include "base/quote.h"
#include "pki/files/directory_lock.h"
#include "pki/files/path.h"
#include "pki/files/target.h"
#include "pki/x509/name.h"

namespace pki {
namespace {

constexpr char kCertSuffix[] = ".cert.pem";
constexpr char kKeySuffix[] = ".key.pem";

// What an output path leads to in the held directory, links followed;
// nothing when the directory is not held or the path cannot be looked up.
std::optional<files::Target> Lookup(const std::shared_ptr<const files::Directory>& dir,
                                    const std::string& path) {
  if (!dir) return std::nullopt;
  // `dir` already stands for the directory part of `path`, so just the name is resolved, in the
  // directory held open.
  base::Result<files::Target> target = files::Resolve(dir, files::SplitPath(path).second, path);
  if (!target) return std::nullopt;
  return std::move(target).value();
}

// Compares device and inode, so a link under another name still matches; an output not yet
// created, a failed lookup or an unrecorded CA file matches nothing.
bool IsFile(const std::optional<files::Target>& target, const std::optional<FileId>& file) {
  return target && target->exists && file && FileId{target->status.st_dev, target->status.st_ino} == *file;
}

base::Status CheckOutputsAreNotCa(const Issuer& issuer, const OutputPaths& paths,
                                  const std::optional<files::Target>& cert,
                                  const std::optional<files::Target>& key) {
  for (const auto& [path, target] : {std::pair{&paths.certificate, &cert}, std::pair{&paths.key, &key}}) {
    if (IsFile(*target, issuer.certificate_file)) {
      return base::MakeError("output " + *path + " is the CA certificate");
    }
    if (IsFile(*target, issuer.key_file)) return base::MakeError("output " + *path + " is the CA key");
  }
  return {};
}

base::Status CheckTemplate(const Issuer& issuer, const x509::CertificateTemplate& tmpl) {
  if (tmpl.is_ca && tmpl.common_name.empty()) {
    return base::MakeError("a CA certificate needs a common name");
  }
  // A self-signed issuance has no issuer certificate, so it skips this comparison.
  if (issuer.Certificate && x509::NameMatchesCommonName(issuer.Certificate->raw_subject, tmpl.common_name)) {
    return base::MakeError("common name " + base::Quote(tmpl.common_name) +
                           " is the CA's own, so the certificate would look self-signed");
  }
  // One DNS name or IP address is enough to pass, even with the common name empty.
  if (!tmpl.is_ca && tmpl.common_name.empty() && tmpl.dns_names.empty() && tmpl.ip_addresses.empty()) {
    return base::MakeError("a certificate with an empty common name needs a DNS name or an IP address");
  }
  return {};
}

}  // namespace

OutputPaths OutputPathsFor(const std::string& output_dir, const std::string& common_name) {
  return {files::JoinPath(output_dir, common_name + kCertSuffix),
          files::JoinPath(output_dir, common_name + kKeySuffix)};
}

base::Status CheckBeforeKey(const Issuer& issuer, const x509::CertificateTemplate& tmpl,
                            const OutputPaths& paths, const std::shared_ptr<const files::Directory>& dir) {
  const std::optional<files::Target> cert = Lookup(dir, paths.certificate);
  const std::optional<files::Target> key = Lookup(dir, paths.key);
  if (base::Status refused = CheckOutputsAreNotCa(issuer, paths, cert, key); !refused.ok()) return refused;
  if (base::Status refused = CheckTemplate(issuer, tmpl); !refused.ok()) return refused;
  // Comes after the CA checks, so two outputs that both lead to the CA certificate are reported as
  // that, not as one file.
  if (cert && key && files::SameFile(*key, *cert)) return OneFileError(paths);
  for (const std::optional<files::Target>* target : {&key, &cert}) {
    // Without a lookup result there is no directory to test the lock of.
    if (!*target) continue;
    if (base::Status failed = files::DirectoryLock::Check(*(*target)->dir); !failed.ok()) return failed;
  }
  return {};
}

base::Error OneFileError(const OutputPaths& paths) {
  return base::MakeError("output " + paths.key + " and " + paths.certificate + " are the same file");
}

}  // namespace pki
