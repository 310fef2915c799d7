#include "pki/issuance.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pki/certificate.h"
#include "pki/get_issuer.h"
#include "pki/rsa/keygen.h"
#include "pki/test_util.h"

namespace {

namespace fs = std::filesystem;
using pki::rsa::PrivateKey;
using pki::x509::CertificateTemplate;
using pki_test::Bytes;

constexpr char kOld[] = "old contents";

CertificateTemplate CaTemplate(const std::string& common_name) {
  CertificateTemplate tmpl;
  tmpl.common_name = common_name;
  tmpl.not_before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  tmpl.not_after = tmpl.not_before + std::chrono::hours(24 * 3650);
  tmpl.is_ca = true;
  tmpl.basic_constraints_valid = true;
  return tmpl;
}

std::string Text(const std::string& path) {
  const Bytes bytes = pki_test::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names of temporaries left in `dir`, one per line.
std::string Temporaries(const std::string& dir) {
  std::string names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.ends_with(".tmp")) names += name + "\n";
  }
  return names;
}

void WriteOld(const std::string& path, mode_t mode) {
  pki_test::WriteFile(path, pki_test::ToBytes(kOld));
  ::chmod(path.c_str(), mode);
}

// Checks both files of one issuance with the Python key-pair checker.
void ExpectKeyPair(const std::string& key_path, const std::string& cert_path, int bits) {
  const pki_test::CommandResult result =
      pki_test::Run("/usr/bin/python3 " PEMWRIGHT_TESTDATA "/pki/check_key_pair.py " + key_path + " " +
                    cert_path + " " + std::to_string(bits) + " 2>&1");
  EXPECT_EQ(result.output, "ok\n");
}

// Each test runs in a fresh working directory under umask 022.
class IssuanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new PrivateKey(pki::rsa::GenerateKey(2048).value());
    other_key_ = new PrivateKey(pki::rsa::GenerateKey(2048).value());
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    old_umask_ = ::umask(022);
    // As the program does at start: a file-size limit fails the write.
    ::signal(SIGXFSZ, SIG_IGN);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::current_path(old_cwd_);
  }

  // A generator that hands out a copy of `key` instead of a new key.
  static pki::KeyGenerator Fixed(const PrivateKey* key) {
    return [key]() -> base::Result<PrivateKey> { return pki::rsa::CloneKey(*key); };
  }

  // Runs an issuance and expects nothing on standard error.
  static base::Status Issue(const pki::Issuer& issuer, const CertificateTemplate& tmpl,
                            const std::string& dir, const pki::KeyGenerator& generate) {
    ::testing::internal::CaptureStderr();
    base::Status status = pki::GenerateKeyAndCertificate(issuer, tmpl, dir, generate);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no log entry";
    return status;
  }

  static PrivateKey* key_;
  static PrivateKey* other_key_;
  pki_test::TempDir dir_;
  fs::path old_cwd_;
  mode_t old_umask_ = 0;
};

PrivateKey* IssuanceTest::key_ = nullptr;
PrivateKey* IssuanceTest::other_key_ = nullptr;

TEST_F(IssuanceTest, IssuerWritesACertificateAndAFresh4096BitKey) {
  fs::create_directory("certs");
  ::testing::internal::CaptureStderr();
  const base::Status status = pki::GenerateKeyAndCertificate({}, CaTemplate("name"), "certs");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(status.ok()) << status.error().message;

  EXPECT_EQ(Mode("certs/name.cert.pem"), 0644u);
  EXPECT_EQ(Mode("certs/name.key.pem"), 0600u);
  ExpectKeyPair("certs/name.key.pem", "certs/name.cert.pem", 4096);
  const pki_test::CommandResult verified =
      pki_test::Run("openssl verify -check_ss_sig -CAfile certs/name.cert.pem certs/name.cert.pem 2>&1");
  EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST_F(IssuanceTest, ModesFollowTheUmaskUnlessTheFilesExist) {
  struct ModeCase {
    const char* name;
    mode_t umask;
    mode_t cert_mode;
    mode_t key_mode;
  };
  const ModeCase cases[] = {
      {"no mask", 0, 0666, 0600},
      {"group keeps read", 027, 0640, 0600},
      {"owner only", 077, 0600, 0600},
  };
  for (const ModeCase& row : cases) {
    SCOPED_TRACE(row.name);
    fs::remove_all("out");
    fs::create_directory("out");
    ::umask(row.umask);
    const base::Status status = Issue({}, CaTemplate("m"), "out", Fixed(key_));
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(Mode("out/m.cert.pem"), row.cert_mode);
    EXPECT_EQ(Mode("out/m.key.pem"), row.key_mode);
  }

  // Existing files keep their permission bits and get new contents; the
  // key keeps none for others.
  ::umask(022);
  WriteOld("out/m.cert.pem", 0604);
  WriteOld("out/m.key.pem", 0644);
  const base::Status status = Issue({}, CaTemplate("m"), "out", Fixed(key_));
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(Mode("out/m.cert.pem"), 0604u);
  EXPECT_EQ(Mode("out/m.key.pem"), 0640u);
  ExpectKeyPair("out/m.key.pem", "out/m.cert.pem", 2048);
}

// Every way out but success leaves the output directory as it was: existing
// files byte for byte, missing ones still missing, and no temporary.
TEST_F(IssuanceTest, EveryFailureLeavesTheDirectoryAsItWas) {
  enum class State { kAbsent, kOld, kLink };
  struct FailureCase {
    const char* name;
    std::function<void()> setup;
    std::string common_name;
    pki::KeyGenerator generate;
    rlim_t file_size_limit;  // RLIM_INFINITY: none
    std::string error;
    State cert;
    State key;
  };
  const auto failing = []() -> base::Result<PrivateKey> {
    return base::MakeError("rsa: key generation failed");
  };
  // A wrong CRT coefficient: signing would go on without it.
  const auto inconsistent = []() -> base::Result<PrivateKey> {
    PrivateKey key = pki::rsa::CloneKey(*key_);
    if (!BN_add_word(key.qinv.get(), 1)) return base::MakeError("arithmetic");
    return key;
  };
  const auto make_certs = [] { fs::create_directory("certs"); };
  const auto old_pair = [] {
    fs::create_directory("certs");
    WriteOld("certs/name.cert.pem", 0644);
    WriteOld("certs/name.key.pem", 0600);
  };
  const FailureCase cases[] = {
      {"missing output directory", [] {}, "name", Fixed(key_), RLIM_INFINITY,
       "open certs/name.cert.pem: no such file or directory", State::kAbsent, State::kAbsent},
      // No directory is created, also not one that the common name names.
      {"common name names a missing directory", make_certs, "a/b", Fixed(key_), RLIM_INFINITY,
       "open certs/a/b.cert.pem: no such file or directory", State::kAbsent, State::kAbsent},
      {"key generation fails", old_pair, "name", failing, RLIM_INFINITY, "rsa: key generation failed",
       State::kOld, State::kOld},
      {"new key fails its check", old_pair, "name", inconsistent, RLIM_INFINITY,
       "rsa: key check failed: q * qInv is not 1 mod p", State::kOld, State::kOld},
      {"common name not UTF-8",
       [] {
         fs::create_directory("certs");
         WriteOld("certs/bad\xff.cert.pem", 0644);
         WriteOld("certs/bad\xff.key.pem", 0600);
       },
       "bad\xff", Fixed(key_), RLIM_INFINITY, "asn1: string not valid UTF-8", State::kOld, State::kOld},
      // The certificate is not created, although its path is fine.
      {"key path is a directory", [] { fs::create_directories("certs/name.key.pem"); }, "name", Fixed(key_),
       RLIM_INFINITY, "open certs/name.key.pem: is a directory", State::kAbsent, State::kAbsent},
      {"certificate path is a directory, key exists",
       [] {
         fs::create_directories("certs/name.cert.pem");
         WriteOld("certs/name.key.pem", 0600);
       },
       "name", Fixed(key_), RLIM_INFINITY, "open certs/name.cert.pem: is a directory", State::kAbsent,
       State::kOld},
      // A device takes the contents elsewhere; the link to it stays.
      {"certificate path links to a device",
       [old_pair] {
         old_pair();
         fs::remove("certs/name.cert.pem");
         fs::create_symlink("/dev/full", "certs/name.cert.pem");
       },
       "name", Fixed(key_), RLIM_INFINITY, "open certs/name.cert.pem: not a regular file", State::kLink,
       State::kOld},
      {"key path is a FIFO",
       [old_pair] {
         old_pair();
         fs::remove("certs/name.key.pem");
         ASSERT_EQ(::mkfifo("certs/name.key.pem", 0600), 0);
       },
       "name", Fixed(key_), RLIM_INFINITY, "open certs/name.key.pem: not a regular file", State::kOld,
       State::kAbsent},
      // The certificate is written first: a tight limit stops it, a looser
      // one stops the longer key after the certificate is complete.
      {"writing the certificate fails", old_pair, "name", Fixed(key_), 512,
       "write certs/name.cert.pem: file too large", State::kOld, State::kOld},
      {"writing the key fails", old_pair, "name", Fixed(key_), 1500,
       "write certs/name.key.pem: file too large", State::kOld, State::kOld},
  };
  for (const FailureCase& row : cases) {
    SCOPED_TRACE(row.name);
    fs::remove_all("certs");
    row.setup();
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = row.file_size_limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const base::Status status = Issue({}, CaTemplate(row.common_name), "certs", row.generate);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, row.error);

    const std::pair<std::string, State> files[] = {{"certs/" + row.common_name + ".cert.pem", row.cert},
                                                   {"certs/" + row.common_name + ".key.pem", row.key}};
    for (const auto& [path, state] : files) {
      SCOPED_TRACE(path);
      const fs::file_status status = fs::symlink_status(path);
      switch (state) {
        case State::kAbsent:
          EXPECT_TRUE(!fs::exists(status) || fs::is_directory(status) || fs::is_fifo(status));
          break;
        case State::kOld: EXPECT_EQ(Text(path), kOld); break;
        case State::kLink: EXPECT_TRUE(fs::is_symlink(status)); break;
      }
    }
    if (fs::exists("certs")) {
      EXPECT_EQ(Temporaries("certs"), "");
    }
  }
  EXPECT_FALSE(fs::exists("certs/a"));
}

// A link at an output path is followed: the file it names is replaced, the
// link stays, and the temporary is made beside the file. A certificate that
// is replaced keeps its owner and group where the process may set them; a
// key keeps its group and its owner's and group's bits when the caller owns
// it, and is made anew when another user does.
TEST_F(IssuanceTest, LinksAreFollowedAndOwnersKept) {
  fs::create_directories("certs");
  fs::create_directories("elsewhere");
  WriteOld("elsewhere/key", 0640);
  fs::create_symlink("../elsewhere/key", "certs/name.key.pem");
  // A dangling link names the file to create.
  fs::create_symlink("../elsewhere/cert", "certs/name.cert.pem");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown("elsewhere/key", 0, 4322), 0);
  }
  const auto owner = [](const char* path) {
    struct stat st {};
    EXPECT_EQ(::stat(path, &st), 0) << path;
    return std::pair<uid_t, gid_t>(st.st_uid, st.st_gid);
  };

  base::Status status = Issue({}, CaTemplate("name"), "certs", Fixed(key_));
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_TRUE(fs::is_symlink("certs/name.key.pem"));
  EXPECT_TRUE(fs::is_symlink("certs/name.cert.pem"));
  ExpectKeyPair("elsewhere/key", "elsewhere/cert", 2048);
  EXPECT_EQ(Mode("elsewhere/key"), 0640u);
  EXPECT_EQ(Mode("elsewhere/cert"), 0644u);
  if (root) {
    EXPECT_EQ(owner("elsewhere/key"), std::make_pair(0u, 4322u));
  }
  EXPECT_EQ(Temporaries("certs"), "");
  EXPECT_EQ(Temporaries("elsewhere"), "");

  // Both files belong to another user now.
  if (!root) return;
  ASSERT_EQ(::chown("elsewhere/key", 4321, 4322), 0);
  ASSERT_EQ(::chown("elsewhere/cert", 4321, 4322), 0);
  status = Issue({}, CaTemplate("name"), "certs", Fixed(other_key_));
  ASSERT_TRUE(status.ok()) << status.error().message;
  ExpectKeyPair("elsewhere/key", "elsewhere/cert", 2048);
  EXPECT_EQ(Mode("elsewhere/key"), 0600u);
  EXPECT_EQ(owner("elsewhere/key"), std::make_pair(0u, 0u));
  EXPECT_EQ(Mode("elsewhere/cert"), 0644u);
  EXPECT_EQ(owner("elsewhere/cert"), std::make_pair(4321u, 4322u));
}

// A key path and a certificate path that lead to one file are refused
// before a key is made, whether either file exists or not.
TEST_F(IssuanceTest, OutputsThatAreOneFileAreRefused) {
  struct OneFileCase {
    const char* name;
    std::function<void()> setup;
    bool refused;
  };
  const auto old_pair = [] {
    fs::create_directory("certs");
    WriteOld("certs/name.cert.pem", 0644);
    WriteOld("certs/name.key.pem", 0600);
  };
  const OneFileCase cases[] = {
      {"two files", old_pair, false},
      {"key links to the certificate",
       [old_pair] {
         old_pair();
         fs::remove("certs/name.key.pem");
         fs::create_symlink("name.cert.pem", "certs/name.key.pem");
       },
       true},
      {"hard links of one file",
       [old_pair] {
         old_pair();
         fs::remove("certs/name.key.pem");
         fs::create_hard_link("certs/name.cert.pem", "certs/name.key.pem");
       },
       true},
      // Neither exists: the same name in the same directory, reached
      // through another directory's "..".
      {"dangling links to one name",
       [] {
         fs::create_directories("certs/sub");
         fs::create_symlink("sub/../new.pem", "certs/name.key.pem");
         fs::create_symlink("../certs/new.pem", "certs/name.cert.pem");
       },
       true},
      {"dangling links to two names",
       [] {
         fs::create_directories("certs");
         fs::create_symlink("k.pem", "certs/name.key.pem");
         fs::create_symlink("c.pem", "certs/name.cert.pem");
       },
       false},
  };
  for (const OneFileCase& row : cases) {
    SCOPED_TRACE(row.name);
    fs::remove_all("certs");
    row.setup();
    int keys_made = 0;
    const pki::KeyGenerator counting = [&keys_made]() -> base::Result<PrivateKey> {
      ++keys_made;
      return pki::rsa::CloneKey(*key_);
    };
    const base::Status status = Issue({}, CaTemplate("name"), "certs", counting);
    if (!row.refused) {
      EXPECT_TRUE(status.ok()) << status.error().message;
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "output certs/name.key.pem and certs/name.cert.pem are the same file");
    EXPECT_EQ(keys_made, 0);
    EXPECT_EQ(Temporaries("certs"), "");
  }
}

// Every file and link under the working directory with its contents or
// target, one per line.
std::string Snapshot() {
  std::string out;
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    const std::string path = entry.path().string();
    if (entry.is_symlink()) {
      lines.push_back(path + " -> " + fs::read_symlink(entry.path()).string());
    } else if (entry.is_regular_file()) {
      lines.push_back(path + ": " + Text(path));
    }
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Everything refused before a key is made, in the order the refusals are
// made: outputs that are the CA's own files (by any name), then templates
// no verifier would accept, then outputs that are one file. Each refusal
// leaves every file as it was.
TEST_F(IssuanceTest, RefusalsComeBeforeAnyKeyInOrder) {
  fs::create_directories("ca");
  fs::create_directories("certs");
  ASSERT_TRUE(Issue({}, CaTemplate("my-ca"), "ca", Fixed(key_)).ok());
  const base::Result<pki::Issuer> ca = pki::GetIssuer("ca/my-ca.cert.pem", "ca/my-ca.key.pem");
  ASSERT_TRUE(ca.ok()) << ca.error().message;
  WriteOld("ca/other.cert.pem", 0644);
  fs::create_hard_link("ca/my-ca.key.pem", "ca/hard.key.pem");
  fs::create_symlink("my-ca.cert.pem", "ca/soft.cert.pem");
  // Outputs that are one file: the key links to the certificate.
  fs::create_directories("one");
  WriteOld("one/.cert.pem", 0644);
  fs::create_symlink(".cert.pem", "one/.key.pem");
  WriteOld("one/x.cert.pem", 0644);
  fs::create_symlink("x.cert.pem", "one/x.key.pem");

  const auto leaf = [](const std::string& common_name, std::vector<std::string> dns_names) {
    CertificateTemplate tmpl;
    tmpl.common_name = common_name;
    tmpl.not_before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    tmpl.not_after = tmpl.not_before + std::chrono::hours(24 * 365);
    tmpl.ext_key_usages = {pki::x509::ExtKeyUsage::kServerAuth};
    tmpl.dns_names = std::move(dns_names);
    return tmpl;
  };
  constexpr char kSelfSigned[] = " is the CA's own, so the certificate would look self-signed";
  struct RefusalCase {
    const char* name;
    bool under_ca;  // signed by the loaded CA, else self-signed
    CertificateTemplate tmpl;
    std::string output_dir;
    std::string error;  // empty: accepted
  };
  const RefusalCase cases[] = {
      {"unrelated files", true, leaf("other", {}), "ca", ""},
      {"certificate output links to the CA certificate", true, leaf("soft", {}), "ca",
       "output ca/soft.cert.pem is the CA certificate"},
      {"key output is a hard link of the CA key", true, leaf("hard", {}), "ca",
       "output ca/hard.key.pem is the CA key"},
      {"the same file by another path", true, leaf("soft", {}), "./ca/../ca",
       "output ca/soft.cert.pem is the CA certificate"},
      // Both refusals apply: the CA's files come first.
      {"the CA's own name into the CA's folder", true, leaf("my-ca", {}), "ca",
       "output ca/my-ca.cert.pem is the CA certificate"},
      {"the CA's own name elsewhere", true, leaf("My-CA", {}), "certs",
       std::string("common name \"My-CA\"") + kSelfSigned},
      {"no common name, no DNS name, no IP address", true, leaf("", {}), "certs",
       "a certificate with an empty common name needs a DNS name or an IP address"},
      {"an empty common name with a DNS name", true, leaf("", {"web"}), "certs", ""},
      // A CA with an empty subject would give every certificate it signs an
      // empty issuer name.
      {"a CA with an empty common name", false, CaTemplate(""), "certs",
       "a CA certificate needs a common name"},
      // Both refusals apply: the template comes first.
      {"a CA with an empty common name into one file", false, CaTemplate(""), "one",
       "a CA certificate needs a common name"},
      {"outputs that are one file", false, CaTemplate("x"), "one",
       "output one/x.key.pem and one/x.cert.pem are the same file"},
  };
  const pki::Issuer self_signed;
  for (const RefusalCase& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string before = Snapshot();
    int keys_made = 0;
    const pki::KeyGenerator counting = [&keys_made]() -> base::Result<PrivateKey> {
      ++keys_made;
      return pki::rsa::CloneKey(*other_key_);
    };
    const pki::Issuer& issuer = row.under_ca ? *ca : self_signed;
    const base::Status status = Issue(issuer, row.tmpl, row.output_dir, counting);
    EXPECT_EQ(status.ok() ? "" : status.error().message, row.error);
    if (row.error.empty()) {
      EXPECT_EQ(keys_made, 1);
      continue;
    }
    EXPECT_EQ(keys_made, 0);
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(IssuanceTest, ServerCertificateIsSignedByTheLoadedCa) {
  fs::create_directory("ca");
  fs::create_directory("certs");
  ASSERT_TRUE(Issue({}, CaTemplate("name"), "ca", Fixed(key_)).ok());

  // The CA record as loading would give it: subject octets, identifier and
  // public key of the CA certificate.
  const pki_test::CommandResult der =
      pki_test::Run("openssl x509 -in ca/name.cert.pem -outform DER | od -An -v -tx1");
  const Bytes ca_der = pki_test::FromHex(der.output);
  const pki_test::Asn1Node cert = pki_test::ParseDer(ca_der)[0];
  pki::Issuer issuer;
  issuer.Key = pki::rsa::CloneKey(*key_);
  issuer.Certificate.emplace();
  issuer.Certificate->raw = ca_der;
  issuer.Certificate->raw_subject = cert[0][5].Whole(ca_der);
  // Extensions: basicConstraints, keyUsage, subjectKeyIdentifier.
  const Bytes ski = cert[0][7][0][2][1].Content(ca_der);  // 04 14 ...
  issuer.Certificate->subject_key_id = Bytes(ski.begin() + 2, ski.end());
  issuer.Certificate->rsa_public_key = pki::rsa::PublicKeyOf(*key_);

  CertificateTemplate tmpl;
  tmpl.common_name = "web";
  tmpl.not_before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  tmpl.not_after = tmpl.not_before + std::chrono::hours(24 * 365);
  tmpl.ext_key_usages = {pki::x509::ExtKeyUsage::kServerAuth};
  tmpl.dns_names = {"web.example"};
  const base::Status status = Issue(issuer, tmpl, "certs", Fixed(other_key_));
  ASSERT_TRUE(status.ok()) << status.error().message;

  ExpectKeyPair("certs/web.key.pem", "certs/web.cert.pem", 2048);
  const pki_test::CommandResult verified =
      pki_test::Run("openssl verify -CAfile ca/name.cert.pem certs/web.cert.pem 2>&1");
  EXPECT_EQ(verified.status, 0) << verified.output;

  // A CA key that is not the certificate's: nothing is written.
  issuer.Key = pki::rsa::CloneKey(*other_key_);
  tmpl.common_name = "other";
  const base::Status mismatch = Issue(issuer, tmpl, "certs", Fixed(other_key_));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message, "x509: provided PrivateKey doesn't match parent's PublicKey");
  EXPECT_FALSE(fs::exists("certs/other.cert.pem"));
  EXPECT_FALSE(fs::exists("certs/other.key.pem"));
}

// A CA written before CA certificates carried keyUsage: its extensions are
// basicConstraints and subjectKeyIdentifier only. Such files still load and
// sign server and client certificates.
TEST_F(IssuanceTest, CaWithoutKeyUsageStillLoadsAndSigns) {
  const std::string ca_cert = PEMWRIGHT_TESTDATA "/pki/ca_without_key_usage.cert.pem";
  const std::string ca_key = PEMWRIGHT_TESTDATA "/pki/ca_without_key_usage.key.pem";
  base::Result<pki::Issuer> issuer = pki::GetIssuer(ca_cert, ca_key);
  ASSERT_TRUE(issuer.ok()) << issuer.error().message;
  std::vector<std::string> oids;
  for (const pki::x509::Extension& e : issuer->Certificate->extensions) oids.push_back(e.oid);
  ASSERT_EQ(oids, (std::vector<std::string>{"2.5.29.19", "2.5.29.14"})) << "the fixture's profile";

  fs::create_directory("certs");
  struct LeafCase {
    const char* name;
    pki::x509::ExtKeyUsage usage;
    const char* purpose;
  };
  const LeafCase cases[] = {
      {"server", pki::x509::ExtKeyUsage::kServerAuth, "sslserver"},
      {"client", pki::x509::ExtKeyUsage::kClientAuth, "sslclient"},
  };
  for (const LeafCase& row : cases) {
    SCOPED_TRACE(row.name);
    CertificateTemplate tmpl;
    tmpl.common_name = row.name;
    tmpl.not_before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    tmpl.not_after = tmpl.not_before + std::chrono::hours(24 * 365);
    tmpl.ext_key_usages = {row.usage};
    const base::Status status = Issue(*issuer, tmpl, "certs", Fixed(other_key_));
    ASSERT_TRUE(status.ok()) << status.error().message;

    const std::string leaf = std::string("certs/") + row.name + ".cert.pem";
    ExpectKeyPair(std::string("certs/") + row.name + ".key.pem", leaf, 2048);
    // Times are left out: the fixture CA's validity ends in 2036.
    const pki_test::CommandResult verified =
        pki_test::Run(std::string("openssl verify -no_check_time -purpose ") + row.purpose + " -CAfile " +
                      ca_cert + " " + leaf + " 2>&1");
    EXPECT_EQ(verified.status, 0) << verified.output;
    base::Result<pki::Issuer> reloaded = pki::GetIssuer(leaf, std::string("certs/") + row.name + ".key.pem");
    ASSERT_TRUE(reloaded.ok()) << reloaded.error().message;
    EXPECT_EQ(reloaded->Certificate->authority_key_id, issuer->Certificate->subject_key_id);
  }
}

}  // namespace
