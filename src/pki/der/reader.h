// Reading DER (ITU-T X.690): a cursor over bytes in the style of a byte
// string reader. Every read consumes what it read and returns true; a read
// that fails returns false, and the reader is then good for nothing else.
// Copying a Reader is how a parser looks ahead: the copy reads, the original
// stays where it was.
//
//   der::Reader cert(bytes), tbs;
//   if (!cert.ReadElement(der::Tag::kSequence, &tbs)) return kMalformed;
//
// A Reader does not own its bytes: the span it was given must outlive it and
// every span or Reader it hands out.
#ifndef PEMWRIGHT_PKI_DER_READER_H_
#define PEMWRIGHT_PKI_DER_READER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pki/der/tag.h"

namespace pki::der {

// Why an identifier and length could not be read; kOk when they could.
enum class HeaderError {
  kOk,
  kTruncated,         // the identifier, the length or the content runs past the end
  kEndOfContents,     // universal tag 0
  kTagNotMinimal,     // high-tag-number form for a number below 31, or a leading 0x80
  kTagTooLarge,       // a tag number that does not fit in 29 bits
  kIndefiniteLength,  // length octet 0x80
  kReservedLength,    // length octet 0xff
  kLengthNotMinimal,  // long form where the short form fits, or leading zero octets
  kLengthTooLarge,    // a length that does not fit in size_t
};

struct TlvHeader {
  Tag tag;
  size_t header_length;  // identifier and length octets
  size_t content_length;
};

// Reads the identifier and length octets at the start of `input` under the
// rules of DER, and checks that the content fits in `input`. This is the only
// place where those rules live.
HeaderError ParseTlvHeader(std::span<const uint8_t> input, TlvHeader* header);

// A short lower-case description of `error`, such as "data truncated".
const char* HeaderErrorText(HeaderError error);

// Why INTEGER content octets are not valid DER (X.690 8.3.2); kOk when they are.
enum class IntegerError { kOk, kEmpty, kNotMinimal };
IntegerError CheckIntegerContent(std::span<const uint8_t> content);

// True when valid INTEGER content octets encode a negative number.
bool IsNegative(std::span<const uint8_t> content);

// The content of a BIT STRING: whole octets and the number of unused bits
// in the last one.
struct BitString {
  std::span<const uint8_t> bytes;
  uint8_t unused_bits = 0;
};

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  bool empty() const { return data_.empty(); }
  size_t size() const { return data_.size(); }
  std::span<const uint8_t> data() const { return data_; }

  // Raw octets.
  bool ReadBytes(size_t n, std::span<const uint8_t>* out);
  bool ReadU8(uint8_t* out);

  // The header of the next element without consuming it. Returns why it
  // cannot be read, or kOk.
  HeaderError PeekHeader(TlvHeader* header) const;
  // True when the next element is well formed and has tag `tag`.
  bool PeekTag(Tag tag) const;

  // Any element: its tag and its content.
  bool ReadAnyElement(Tag* tag, Reader* contents);
  // An element with tag `tag`: its content.
  bool ReadElement(Tag tag, Reader* contents);
  // An element with tag `tag`, identifier and length octets included.
  bool ReadElementWithHeader(Tag tag, std::span<const uint8_t>* element);
  // Any element, identifier and length octets included.
  bool ReadAnyElementWithHeader(std::span<const uint8_t>* element);
  // An element with tag `tag` when the next element has that tag; nothing
  // otherwise. `present` says which. Fails only on a malformed element.
  bool ReadOptionalElement(Tag tag, Reader* contents, bool* present);

  // INTEGER: the content octets (two's complement, minimal).
  bool ReadIntegerContent(std::span<const uint8_t>* content);
  // INTEGER that fits in int64_t.
  bool ReadInteger(int64_t* value);
  // Non-negative INTEGER: its magnitude, big-endian without leading zero
  // octets (empty for zero).
  bool ReadUnsignedBignum(std::span<const uint8_t>* magnitude);
  // OBJECT IDENTIFIER as dotted decimal text, such as "2.5.29.19". Every arc
  // must fit in 64 bits.
  bool ReadOid(std::string* dotted);
  // BOOLEAN: 0x00 or 0xff (X.690 11.1).
  bool ReadBoolean(bool* value);
  bool ReadNull();
  // BIT STRING, primitive, with zero padding bits (X.690 11.2.1); `tag`
  // for an IMPLICIT tag in its place.
  bool ReadBitString(BitString* out, Tag tag = Tag::kBitString);
  bool ReadOctetString(std::span<const uint8_t>* octets);
  // UTCTime YYMMDDHHMMSSZ (years 1950 to 2049) or GeneralizedTime
  // YYYYMMDDHHMMSSZ, the forms DER leaves for a time in UTC with whole
  // seconds.
  bool ReadUtcTime(std::chrono::sys_seconds* time);
  bool ReadGeneralizedTime(std::chrono::sys_seconds* time);
  // Either of the two, whichever comes next.
  bool ReadTime(std::chrono::sys_seconds* time);

 private:
  // The one bounds check: hands out the next `n` octets and moves past them.
  bool Advance(size_t n, std::span<const uint8_t>* out);

  std::span<const uint8_t> data_;
};

}  // namespace pki::der

#endif  // PEMWRIGHT_PKI_DER_READER_H_
