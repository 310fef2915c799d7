// The identifier of a DER element (ITU-T X.690 8.1.2), one type for the
// reader and the builder.
#ifndef PEMWRIGHT_PKI_DER_TAG_H_
#define PEMWRIGHT_PKI_DER_TAG_H_

#include <cassert>
#include <cstdint>

namespace pki::der {

// An identifier: the class and the constructed bit of the first identifier
// octet (bits 8 to 6) in the top three bits, the tag number in the low 29.
enum class Tag : uint32_t {
  kBoolean = 0x01,
  kInteger = 0x02,
  kBitString = 0x03,
  kOctetString = 0x04,
  kNull = 0x05,
  kOid = 0x06,
  kUtf8String = 0x0c,
  kPrintableString = 0x13,
  kT61String = 0x14,
  kIa5String = 0x16,
  kUtcTime = 0x17,
  kGeneralizedTime = 0x18,
  kUniversalString = 0x1c,
  kBmpString = 0x1e,
  kSequence = 0x20000010,
  kSet = 0x20000011,
};

inline constexpr uint32_t kClassMask = 0xc0000000;
inline constexpr uint32_t kClassUniversal = 0x00000000;
inline constexpr uint32_t kClassContextSpecific = 0x80000000;
inline constexpr uint32_t kConstructedBit = 0x20000000;
inline constexpr uint32_t kTagNumberMask = 0x1fffffff;
// The largest number that the single identifier octet holds; 31 announces
// the high-tag-number form (X.690 8.1.2.4).
inline constexpr uint32_t kMaxLowTagNumber = 30;

// [number] in the context-specific class: constructed for EXPLICIT tags and
// for IMPLICIT tags of constructed types, primitive otherwise.
constexpr Tag ContextTag(uint32_t number, bool constructed) {
  return static_cast<Tag>(kClassContextSpecific | (constructed ? kConstructedBit : 0) | number);
}

// The class of `tag`: one of the kClass constants.
constexpr uint32_t TagClass(Tag tag) { return static_cast<uint32_t>(tag) & kClassMask; }

// The number of `tag` within its class.
constexpr uint32_t TagNumber(Tag tag) { return static_cast<uint32_t>(tag) & kTagNumberMask; }

// The identifier octets of `tag` from its first octet: class, form and a
// number up to kMaxLowTagNumber (X.690 8.1.2.2).
constexpr Tag TagFromOctet(uint8_t octet) {
  return static_cast<Tag>(static_cast<uint32_t>(octet & 0xe0) << 24 | (octet & 0x1f));
}

// The single identifier octet of a tag whose number is at most
// kMaxLowTagNumber.
constexpr uint8_t IdentifierOctet(Tag tag) {
  assert(TagNumber(tag) <= kMaxLowTagNumber);
  return static_cast<uint8_t>(static_cast<uint32_t>(tag) >> 24 | TagNumber(tag));
}

}  // namespace pki::der

#endif  // PEMWRIGHT_PKI_DER_TAG_H_
