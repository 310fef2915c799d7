#include "pki/x509/name.h"

#include <optional>

#include "base/utf8.h"
#include "pki/der/reader.h"
#include "pki/x509/oid.h"

namespace pki::x509 {
namespace {

using der::Reader;
using der::Tag;

bool IsNameSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The content of a BMPString (two octets per character) or a
// UniversalString (four), big-endian, as UTF-8; nothing for a length that
// is not a multiple of the width or for a value that is no character.
std::optional<std::string> WideToUtf8(std::span<const uint8_t> content, size_t width) {
  if (content.size() % width != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < content.size(); i += width) {
    uint32_t code_point = 0;
    for (size_t j = 0; j < width; ++j) code_point = code_point << 8 | content[i + j];
    const bool surrogate = code_point >= 0xd800 && code_point <= 0xdfff;
    if (surrogate || code_point > 0x10ffff) return std::nullopt;
    base::AppendRune(out, code_point);
  }
  return out;
}

// The text of an attribute value of one of the string types that names
// use; nothing for any other type.
std::optional<std::string> StringValue(Tag tag, std::span<const uint8_t> content) {
  switch (tag) {
    case Tag::kUtf8String:
    case Tag::kPrintableString:
    case Tag::kIa5String:
    case Tag::kT61String: return std::string(content.begin(), content.end());
    case Tag::kBmpString: return WideToUtf8(content, 2);
    case Tag::kUniversalString: return WideToUtf8(content, 4);
    default: return std::nullopt;
  }
}

}  // namespace

std::string FoldName(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (const char c : text) {
    if (IsNameSpace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Name ::= SEQUENCE OF RelativeDistinguishedName
// RelativeDistinguishedName ::= SET SIZE (1..MAX) OF AttributeTypeAndValue
// AttributeTypeAndValue ::= SEQUENCE { type AttributeType, value AttributeValue }
bool NameMatchesCommonName(std::span<const uint8_t> name, std::string_view common_name) {
  Reader outer(name), rdns;
  if (!outer.ReadElement(Tag::kSequence, &rdns) || !outer.empty()) return false;
  // An empty common name gives the empty name, which only an empty name
  // matches.
  if (rdns.empty() || common_name.empty()) return rdns.empty() && common_name.empty();

  // Exactly one RDN, holding exactly one attribute.
  Reader rdn, attribute;
  if (!rdns.ReadElement(Tag::kSet, &rdn) || !rdns.empty()) return false;
  if (!rdn.ReadElement(Tag::kSequence, &attribute) || !rdn.empty()) return false;

  // A commonName whose string value folds to the same text.
  std::string type;
  Tag tag;
  Reader value;
  if (!attribute.ReadOid(&type) || type != oid::kCommonName) return false;
  if (!attribute.ReadAnyElement(&tag, &value) || !attribute.empty()) return false;
  const std::optional<std::string> text = StringValue(tag, value.data());
  return text && FoldName(*text) == FoldName(common_name);
}

}  // namespace pki::x509
