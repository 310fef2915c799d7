#include "pki/get_issuer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pki {
namespace {

namespace fs = std::filesystem;

const std::string kTestData = PEMWRIGHT_TESTDATA;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ToCrlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Each test gets a fresh directory of its own, removed afterwards.
class GetIssuerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "get_issuer_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `text` to the file `name` in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  const std::string cert_pem_ = ReadText(kTestData + "/x509/ca.pem");
  const std::string key_pem_ = ReadText(kTestData + "/x509/ca.key");
};

TEST_F(GetIssuerTest, Failures) {
  struct Row {
    const char* name;
    std::string cert_path;
    std::string key_path;
    std::string want;
  };
  const std::string cert = Write("ca.pem", cert_pem_);
  const std::string key = Write("ca.key", key_pem_);
  const std::string empty = Write("empty", "");
  const std::string raw_der = Write("raw.der", std::string("\x30\x03\x02\x01\x05", 5));
  const std::string empty_block = Write("empty_block", "-----BEGIN X-----\n-----END X-----\n");
  const std::string no_end = Write("no_end", "-----BEGIN CERTIFICATE-----\nMAA=\n");
  const std::string both = Write("both.pem", cert_pem_ + key_pem_);
  const std::string missing = Path("missing.pem");
  const std::string directory = dir_.string();

  const Row rows[] = {
      // Reading: the file system's error with the path as passed.
      {"certificate missing", missing, key, "open " + missing + ": no such file or directory"},
      {"key missing", cert, missing, "open " + missing + ": no such file or directory"},
      {"certificate is a directory", directory, key, "read " + directory + ": is a directory"},
      {"key is a directory", cert, directory, "read " + directory + ": is a directory"},
      {"empty certificate path", "", key, "open : no such file or directory"},
      {"empty key path", cert, "", "open : no such file or directory"},
      // Both files are read before either is decoded.
      {"no block and key missing", empty, missing, "open " + missing + ": no such file or directory"},
      // Decoding: the certificate file before the key file.
      {"empty certificate file", empty, key, "failed to decode CA"},
      {"certificate without END line", no_end, key, "failed to decode CA"},
      {"certificate as raw DER", raw_der, key, "failed to decode CA"},
      {"neither file has a block", empty, empty, "failed to decode CA"},
      {"empty key file", cert, empty, "failed to decode CA key"},
      {"key as raw DER", cert, raw_der, "failed to decode CA key"},
      {"empty block as certificate", empty_block, empty, "x509: malformed certificate"},
      {"empty block as key", cert, empty_block, "asn1: syntax error: sequence truncated"},
      // Swapped files fail at parsing, the certificate first.
      {"swapped files", key, cert, "x509: malformed tbs certificate"},
      {"certificate as key", cert, cert, "asn1: structure error: version is not an INTEGER"},
      // One file holding both blocks: its first block is the certificate.
      {"one file for both", both, both, "asn1: structure error: version is not an INTEGER"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<Issuer> issuer = GetIssuer(row.cert_path, row.key_path);
    ASSERT_FALSE(issuer.ok());
    EXPECT_EQ(issuer.error().message, row.want);
  }
}

TEST_F(GetIssuerTest, LoadsLenientlyWrittenFiles) {
  struct Row {
    const char* name;
    std::string cert_text;
    std::string key_text;
  };
  const Row rows[] = {
      {"as written by openssl", cert_pem_, key_pem_},
      {"crlf line ends", ToCrlf(cert_pem_), ToCrlf(key_pem_)},
      {"text before the blocks", "subject=CN = Loader Test CA\n" + cert_pem_,
       "Bag Attributes\n    localKeyID: 01\n" + key_pem_},
      // A chain file: the first block is the CA; the rest is ignored.
      {"chain file", cert_pem_ + "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n", key_pem_},
      // Labels are not looked at.
      {"certificate labelled as a key",
       "-----BEGIN RSA PRIVATE KEY-----" +
           cert_pem_.substr(cert_pem_.find('\n'), cert_pem_.find("-----END") - cert_pem_.find('\n')) +
           "-----END RSA PRIVATE KEY-----\n",
       key_pem_},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string cert = Write("cert", row.cert_text);
    const std::string key = Write("key", row.key_text);
    base::Result<Issuer> issuer = GetIssuer(cert, key);
    ASSERT_TRUE(issuer.ok()) << issuer.error().message;
    ASSERT_TRUE(issuer->Key.has_value());
    ASSERT_TRUE(issuer->Certificate.has_value());
    ASSERT_TRUE(issuer->Certificate->rsa_public_key.has_value());
    EXPECT_TRUE(rsa::SamePublicKey(*issuer->Certificate->rsa_public_key, rsa::PublicKeyOf(*issuer->Key)));
    // Which files were read, so that issuance can refuse to replace them.
    struct stat cert_status {
    }, key_status{};
    ASSERT_EQ(::stat(cert.c_str(), &cert_status), 0);
    ASSERT_EQ(::stat(key.c_str(), &key_status), 0);
    EXPECT_EQ(issuer->certificate_file, (FileId{cert_status.st_dev, cert_status.st_ino}));
    EXPECT_EQ(issuer->key_file, (FileId{key_status.st_dev, key_status.st_ino}));
  }
}

// Loading does not check that the key belongs to the certificate; issuance does.
TEST_F(GetIssuerTest, KeyOfAnotherCertificateLoads) {
  const std::string cert = Write("ca.pem", cert_pem_);
  base::Result<Issuer> issuer = GetIssuer(cert, kTestData + "/pkcs1/rsa512.key");
  ASSERT_TRUE(issuer.ok()) << issuer.error().message;
  EXPECT_FALSE(rsa::SamePublicKey(*issuer->Certificate->rsa_public_key, rsa::PublicKeyOf(*issuer->Key)));
}

}  // namespace
}  // namespace pki
