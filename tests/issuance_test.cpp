/*
 * Runs pki::GenerateKeyAndCertificate and judges it by what lands on disk: the modes, contents and
 * pairing of the .cert.pem and .key.pem files named after the common name. Each test works in its
 * own temporary directory, so relative paths such as "certs" resolve there and appear unchanged in
 * the expected error texts. Two 2048-bit keys are made once for the suite and handed out as copies
 * through Fixed; only the first test uses the default generator. The other runs go through Issue,
 * which also requires standard error to stay empty. Openssl and a Python script check signatures
 * and key pairs independently.
 */
#include "pki/issuance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "pki/certificate.h"
#include "pki/rsa_keygen.h"
#include "pki_test_util.h"

namespace {

namespace fs = std::filesystem;
using pki::CertificateTemplate;
using pki::RsaPrivateKey;
using pki_test::Bytes;

// Marker text: a file that still holds it was neither truncated nor rewritten.
constexpr char kOld[] = "old contents";

CertificateTemplate CaTemplate(const std::string& common_name) {
  CertificateTemplate tmpl;
  tmpl.common_name = common_name;
  // The clock ticks finer than a second but certificate times hold whole seconds; rounding down
  // also keeps the start from lying in the future.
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

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. If stat
// fails, the zeroed struct makes the result 0 after the failure is recorded.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The chmod sets the exact mode whatever the umask is, and also when the file already existed. The
// parent directory must exist.
void WriteOld(const std::string& path, mode_t mode) {
  pki_test::WriteFile(path, pki_test::ToBytes(kOld));
  ::chmod(path.c_str(), mode);
}

// Checks both files of one issuance with the Python key-pair checker.
void ExpectKeyPair(const std::string& key_path, const std::string& cert_path, int bits) {
  // Standard error is folded into the output, so a Python traceback appears in the failure message
  // instead of being lost.
  const pki_test::CommandResult result =
      pki_test::Run("/usr/bin/python3 " PEMWRIGHT_TESTDATA "/pki/check_key_pair.py " + key_path +
                    " " + cert_path + " " + std::to_string(bits) + " 2>&1");
  EXPECT_EQ(result.output, "ok\n");
}

// Each test runs in a fresh working directory under umask 022.
class IssuanceTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because generating RSA keys is slow. Two
  // distinct keys are needed to tell the signer's key from the subject's.
  static void SetUpTestSuite() {
    key_ = new RsaPrivateKey(pki::GenerateRsaKey(2048).value());
    other_key_ = new RsaPrivateKey(pki::GenerateRsaKey(2048).value());
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }
  // The old directory must be read before the move, or TearDown could not go back.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    old_umask_ = ::umask(022);
  }
  // The umask and working directory belong to the whole process, so both are put back for later
  // tests. This runs before dir_ is destroyed, so the process has left the directory by then.
  void TearDown() override {
    ::umask(old_umask_);
    fs::current_path(old_cwd_);
  }

  // A generator that hands out a copy of `key` instead of a new key.
  static pki::KeyGenerator Fixed(const RsaPrivateKey* key) {
    // The lambda holds only the pointer, so the key must outlive the generator; the suite's keys
    // do. Each call clones again, which lets one generator serve several issuances.
    return [key]() -> base::Result<RsaPrivateKey> { return pki::CloneKey(*key); };
  }

  // Runs an issuance and expects nothing on standard error.
  static base::Status Issue(const pki::Issuer& issuer, const CertificateTemplate& tmpl,
                            const std::string& dir, const pki::KeyGenerator& generate) {
    ::testing::internal::CaptureStderr();
    // The captured text is fetched on success and failure alike, since googletest allows just one
    // capture of the stream at a time.
    base::Status status = pki::GenerateKeyAndCertificate(issuer, tmpl, dir, generate);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no log entry";
    return status;
  }

  static RsaPrivateKey* key_;
  static RsaPrivateKey* other_key_;
  pki_test::TempDir dir_;
  fs::path old_cwd_;
  mode_t old_umask_ = 0;
};

RsaPrivateKey* IssuanceTest::key_ = nullptr;
RsaPrivateKey* IssuanceTest::other_key_ = nullptr;

TEST_F(IssuanceTest, IssuerWritesACertificateAndAFresh4096BitKey) {
  fs::create_directory("certs");
  ::testing::internal::CaptureStderr();
  // An empty issuer makes the certificate self-signed, and leaving out the generator selects the
  // default one, hence 4096 bits below.
  const base::Status status = pki::GenerateKeyAndCertificate({}, CaTemplate("name"), "certs");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // A base::Status holds a value only on failure; empty means success.
  ASSERT_FALSE(status.has_value()) << status->message;

  // Under umask 022 a request for 0666 becomes 0644, while the key's 0600 has no bits for the mask
  // to clear.
  EXPECT_EQ(Mode("certs/name.cert.pem"), 0644u);
  EXPECT_EQ(Mode("certs/name.key.pem"), 0600u);
  ExpectKeyPair("certs/name.key.pem", "certs/name.cert.pem", 4096);
  // The certificate is its own trust anchor here. Openssl skips the signature of a self-signed
  // certificate by default, so -check_ss_sig is needed to test it.
  const pki_test::CommandResult verified = pki_test::Run(
      "openssl verify -check_ss_sig -CAfile certs/name.cert.pem certs/name.cert.pem 2>&1");
  EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST_F(IssuanceTest, ModesFollowTheUmaskUnlessTheFilesExist) {
  struct ModeCase {
    const char* name;
    mode_t umask;
    mode_t cert_mode;
    mode_t key_mode;
  };
  // For example, 0666 without the bits of 027 is 0640. The key stays 0600 in each row because no
  // mask here touches the owner's bits.
  const ModeCase cases[] = {
      {"no mask", 0, 0666, 0600},
      {"group keeps read", 027, 0640, 0600},
      {"owner only", 077, 0600, 0600},
  };
  for (const ModeCase& row : cases) {
    SCOPED_TRACE(row.name);
    // A file left by the row before would keep its old mode, and the new umask would have no
    // effect on it.
    fs::remove_all("out");
    fs::create_directory("out");
    ::umask(row.umask);
    const base::Status status = Issue({}, CaTemplate("m"), "out", Fixed(key_));
    ASSERT_FALSE(status.has_value()) << status->message;
    EXPECT_EQ(Mode("out/m.cert.pem"), row.cert_mode);
    EXPECT_EQ(Mode("out/m.key.pem"), row.key_mode);
  }

  // Existing files keep their permission bits and get new contents.
  ::umask(022);
  // New files would get 0644 and 0600 under this umask, so 0604 and 0644 can only come from the
  // existing files.
  WriteOld("out/m.cert.pem", 0604);
  WriteOld("out/m.key.pem", 0644);
  const base::Status status = Issue({}, CaTemplate("m"), "out", Fixed(key_));
  ASSERT_FALSE(status.has_value()) << status->message;
  EXPECT_EQ(Mode("out/m.cert.pem"), 0604u);
  EXPECT_EQ(Mode("out/m.key.pem"), 0644u);
  ExpectKeyPair("out/m.key.pem", "out/m.cert.pem", 2048);
}

TEST_F(IssuanceTest, EachWayOutLeavesTheFilesAsDescribed) {
  // kAny skips the check, for paths that are a directory or a link to a device and so have no file
  // contents to compare.
  enum class State { kAbsent, kEmpty, kOld, kComplete, kAny };
  struct FailureCase {
    const char* name;
    std::function<void()> setup;
    std::string common_name;
    pki::KeyGenerator generate;
    std::string error;
    State cert;
    State key;
  };
  const auto failing = []() -> base::Result<RsaPrivateKey> {
    return base::MakeError("rsa: key generation failed");
  };
  const auto make_certs = [] { fs::create_directory("certs"); };
  // Together the rows pin the order of work: make the key, sign, open the certificate file, open
  // the key file, write the certificate, write the key. A failure leaves behind what the earlier
  // steps did.
  const FailureCase cases[] = {
      {"missing output directory", [] {}, "name", Fixed(key_),
       "open certs/name.cert.pem: no such file or directory", State::kAbsent, State::kAbsent},
      // No directory is created, also not one that the common name names.
      {"common name names a missing directory", make_certs, "a/b", Fixed(key_),
       "open certs/a/b.cert.pem: no such file or directory", State::kAbsent, State::kAbsent},
      {"key generation fails", make_certs, "name", failing, "rsa: key generation failed",
       State::kAbsent, State::kAbsent},
      // Signing fails before any file is opened, so existing files stay.
      {"common name not UTF-8",
       [] {
         fs::create_directory("certs");
         // The octet ff never occurs in UTF-8, yet a Linux file name may hold it, so old files can
         // exist under this name.
         WriteOld("certs/bad\xff.cert.pem", 0644);
         WriteOld("certs/bad\xff.key.pem", 0600);
       },
       "bad\xff", Fixed(key_), "asn1: string not valid UTF-8", State::kOld, State::kOld},
      // The certificate file is opened (and truncated) before the key file.
      {"key path is a directory", [] { fs::create_directories("certs/name.key.pem"); }, "name",
       Fixed(key_), "open certs/name.key.pem: is a directory", State::kEmpty, State::kAny},
      {"existing certificate truncated when the key fails",
       [] {
         fs::create_directories("certs/name.key.pem");
         WriteOld("certs/name.cert.pem", 0644);
       },
       "name", Fixed(key_), "open certs/name.key.pem: is a directory", State::kEmpty, State::kAny},
      {"writing the certificate fails",
       [] {
         fs::create_directory("certs");
         // /dev/full can be opened but fails each write for lack of space, which moves the failure
         // past both opens. That is why the key file exists and is empty.
         fs::create_symlink("/dev/full", "certs/name.cert.pem");
       },
       "name", Fixed(key_), "write certs/name.cert.pem: no space left on device", State::kAny,
       State::kEmpty},
      {"writing the key fails",
       [] {
         fs::create_directory("certs");
         // The certificate is already written in full when the key's write fails, and it is not
         // removed.
         fs::create_symlink("/dev/full", "certs/name.key.pem");
       },
       "name", Fixed(key_), "write certs/name.key.pem: no space left on device", State::kComplete,
       State::kAny},
  };
  for (const FailureCase& row : cases) {
    SCOPED_TRACE(row.name);
    // Removes the links themselves, not the device they point to.
    fs::remove_all("certs");
    row.setup();
    const base::Status status = Issue({}, CaTemplate(row.common_name), "certs", row.generate);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->message, row.error);

    const std::pair<std::string, State> files[] = {
        {"certs/" + row.common_name + ".cert.pem", row.cert},
        {"certs/" + row.common_name + ".key.pem", row.key}};
    for (const auto& [path, state] : files) {
      SCOPED_TRACE(path);
      switch (state) {
        case State::kAbsent:
          // symlink_status does not follow links, so even a dangling link would count as present.
          EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
          break;
        case State::kEmpty:
          EXPECT_TRUE(fs::is_regular_file(path));
          EXPECT_EQ(Text(path), "");
          break;
        case State::kOld:
          EXPECT_EQ(Text(path), kOld);
          break;
        case State::kComplete:
          // The validity dates change with each run, so only the PEM frame is compared.
          EXPECT_TRUE(Text(path).starts_with("-----BEGIN CERTIFICATE-----\n"));
          EXPECT_TRUE(Text(path).ends_with("\n-----END CERTIFICATE-----\n"));
          break;
        case State::kAny:
          break;
      }
    }
  }
  EXPECT_FALSE(fs::exists("certs/a"));
}

TEST_F(IssuanceTest, ServerCertificateIsSignedByTheLoadedCa) {
  fs::create_directory("ca");
  fs::create_directory("certs");
  ASSERT_FALSE(Issue({}, CaTemplate("name"), "ca", Fixed(key_)).has_value());

  // The CA record as loading would give it: subject octets, identifier and
  // public key of the CA certificate.
  const pki_test::CommandResult der =
      pki_test::Run("openssl x509 -in ca/name.cert.pem -outform DER | od -An -v -tx1");
  const Bytes ca_der = pki_test::FromHex(der.output);
  // The first element is the Certificate sequence, and its child 0 is the signed part: version,
  // serial, algorithm, issuer, validity, then the subject as child 5.
  const pki_test::Asn1Node cert = pki_test::ParseDer(ca_der)[0];
  pki::Issuer issuer;
  issuer.Key = pki::CloneKey(*key_);
  issuer.Certificate.emplace();
  issuer.Certificate->raw = ca_der;
  issuer.Certificate->raw_subject = cert[0][5].Whole(ca_der);
  // Child 7 wraps the extension list. The path takes the second extension, which must be the
  // subject key identifier, and its value; a critical flag would shift that last index.
  const Bytes ski = cert[0][7][0][1][1].Content(ca_der);  // 04 14 ...
  // The value is itself an octet string: tag 04, length 14 hex, then 20 octets. Dropping two
  // octets leaves the bare identifier.
  issuer.Certificate->subject_key_id = Bytes(ski.begin() + 2, ski.end());
  issuer.Certificate->rsa_public_key = pki::PublicKeyOf(*key_);

  CertificateTemplate tmpl;
  tmpl.common_name = "web";
  tmpl.not_before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  tmpl.not_after = tmpl.not_before + std::chrono::hours(24 * 365);
  tmpl.ext_key_usages = {pki::ExtKeyUsage::kServerAuth};
  tmpl.dns_names = {"web.example"};
  // The new certificate gets other_key_ while key_ signs, so a certificate signed with its own key
  // would fail the verification below.
  const base::Status status = Issue(issuer, tmpl, "certs", Fixed(other_key_));
  ASSERT_FALSE(status.has_value()) << status->message;

  ExpectKeyPair("certs/web.key.pem", "certs/web.cert.pem", 2048);
  const pki_test::CommandResult verified =
      pki_test::Run("openssl verify -CAfile ca/name.cert.pem certs/web.cert.pem 2>&1");
  EXPECT_EQ(verified.status, 0) << verified.output;

  // A CA key that is not the certificate's: nothing is written.
  issuer.Key = pki::CloneKey(*other_key_);
  tmpl.common_name = "other";
  // The record still carries the public key of key_, so the mismatch must be found before either
  // file is opened.
  const base::Status mismatch = Issue(issuer, tmpl, "certs", Fixed(other_key_));
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->message, "x509: provided PrivateKey doesn't match parent's PublicKey");
  EXPECT_FALSE(fs::exists("certs/other.cert.pem"));
  EXPECT_FALSE(fs::exists("certs/other.key.pem"));
}

}  // namespace
