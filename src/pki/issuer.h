// The signing identity of an issuance: the CA's certificate and key, or
// nothing for a self-signed CA.
#ifndef PEMWRIGHT_PKI_ISSUER_H_
#define PEMWRIGHT_PKI_ISSUER_H_

#include <sys/types.h>

#include <optional>

#include "pki/rsa/key.h"
#include "pki/x509/certificate.h"

namespace pki {

// A file as the kernel knows it, whatever names lead to it.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The signing identity for a new certificate. Without a Certificate the new
// certificate is self-signed with its own new key and Key is unused; with
// one, Key signs and must belong to it.
struct Issuer {
  std::optional<rsa::PrivateKey> Key;
  std::optional<x509::Certificate> Certificate;
  // The files the two were loaded from, as they were when read, so that an
  // issuance can refuse to write over them; nothing when they came from
  // elsewhere.
  std::optional<FileId> certificate_file;
  std::optional<FileId> key_file;
};

}  // namespace pki

#endif  // PEMWRIGHT_PKI_ISSUER_H_
