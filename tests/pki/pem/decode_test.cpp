#include "pki/pem/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pki::pem {
namespace {

std::optional<Block> Find(const std::string& text) {
  return FindBlock(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// "aGVsbG8=" is "hello", "d29ybGQ=" is "world".
TEST(PemDecodeTest, FindsTheFirstWellFormedBlock) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> label;  // nothing: no block
    std::string bytes;
  };
  const Row rows[] = {
      {"plain block", "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", "X", "hello"},
      {"no final line feed", "-----BEGIN X-----\naGVsbG8=\n-----END X-----", "X", "hello"},
      {"text before the block",
       "Bag Attributes\n  name: ca\nsubject=/CN=x\n-----BEGIN X-----\n"
       "aGVsbG8=\n-----END X-----\n",
       "X", "hello"},
      {"first of several blocks",
       "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n"
       "-----BEGIN B-----\nd29ybGQ=\n-----END B-----\n",
       "A", "hello"},
      {"crlf line ends", "-----BEGIN X-----\r\naGVs\r\nbG8=\r\n-----END X-----\r\n", "X", "hello"},
      {"trailing blanks after dashes", "-----BEGIN X----- \t\r\naGVsbG8=\n-----END X-----\t \r\n", "X",
       "hello"},
      {"spaces and tabs in the body", "-----BEGIN X-----\n aG Vs\tbG8= \n-----END X-----\n", "X", "hello"},
      {"empty label", "-----BEGIN -----\naGVsbG8=\n-----END -----\n", "", "hello"},
      {"label not checked",
       "-----BEGIN RSA PRIVATE KEY-----\naGVsbG8=\n"
       "-----END RSA PRIVATE KEY-----\n",
       "RSA PRIVATE KEY", "hello"},
      {"headers are skipped",
       "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: A,B\n\n"
       "aGVsbG8=\n-----END X-----\n",
       "X", "hello"},
      {"empty block", "-----BEGIN X-----\n-----END X-----\n", "X", ""},
      // The last BEGIN before the END marker is the one that counts.
      {"stray begin before", "-----BEGIN A-----\n-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", "X",
       "hello"},
      // A skipped block does not hide the next one.
      {"label mismatch then good block",
       "-----BEGIN A-----\naGVsbG8=\n-----END B-----\n"
       "-----BEGIN C-----\nd29ybGQ=\n-----END C-----\n",
       "C", "world"},
      {"bad base64 then good block",
       "-----BEGIN A-----\naGVsbG8*\n-----END A-----\n"
       "-----BEGIN C-----\nd29ybGQ=\n-----END C-----\n",
       "C", "world"},
      // No block at all:
      {"empty file", "", std::nullopt, ""},
      {"raw DER", std::string("\x30\x03\x02\x01\x05", 5), std::nullopt, ""},
      {"no END line", "-----BEGIN X-----\naGVsbG8=\n", std::nullopt, ""},
      // An END line is found only after a line feed.
      {"END as the first line", "-----END X-----\n", std::nullopt, ""},
      // BEGIN must start a line.
      {"byte-order mark", "\xEF\xBB\xBF-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", std::nullopt, ""},
      {"indented BEGIN", " -----BEGIN X-----\naGVsbG8=\n-----END X-----\n", std::nullopt, ""},
      {"label mismatch", "-----BEGIN A-----\naGVsbG8=\n-----END B-----\n", std::nullopt, ""},
      {"text after END dashes", "-----BEGIN X-----\naGVsbG8=\n-----END X----- x\n", std::nullopt, ""},
      {"BEGIN line without dashes", "-----BEGIN X\naGVsbG8=\n-----END X-----\n", std::nullopt, ""},
      {"character outside base64", "-----BEGIN X-----\naGVsbG8*\n-----END X-----\n", std::nullopt, ""},
      {"missing padding", "-----BEGIN X-----\naGVsbG8\n-----END X-----\n", std::nullopt, ""},
      // Headers directly followed by the END line.
      {"headers only", "-----BEGIN X-----\nA: b\n-----END X-----\n", std::nullopt, ""},
      // A label with a colon makes every line a header, up to the end.
      {"headers run to the end", "-----BEGIN X:Y-----\nA: b\n-----END X:Y-----\nc: d", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<Block> block = Find(row.text);
    ASSERT_EQ(block.has_value(), row.label.has_value());
    if (!block) continue;
    EXPECT_EQ(block->label, *row.label);
    EXPECT_EQ(std::string(block->bytes.begin(), block->bytes.end()), row.bytes);
  }
}

TEST(PemDecodeTest, Base64) {
  struct Row {
    const char* name;
    const char* text;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"empty", "", ""},
      {"two pad", "YQ==", "a"},
      {"one pad", "YWI=", "ab"},
      {"no pad", "YWJj", "abc"},
      {"plus and slash", "+/+/", "\xfb\xff\xbf"},
      // RFC 4648 section 4: padding is required.
      {"unpadded", "YQ", std::nullopt},
      {"three pad", "Y===", std::nullopt},
      {"pad inside", "YQ==YWJj", std::nullopt},
      {"url alphabet", "-_-_", std::nullopt},
      {"line feed", "YWJj\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<std::vector<uint8_t>> got = DecodeBase64(row.text);
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *row.want);
    }
  }
}

}  // namespace
}  // namespace pki::pem
