#include "pki/der/reader.h"

#include <limits>

namespace pki::der {

HeaderError ParseTlvHeader(std::span<const uint8_t> input, TlvHeader* header) {
  size_t pos = 0;
  auto next = [&](uint8_t* octet) {
    if (pos >= input.size()) return false;
    *octet = input[pos++];
    return true;
  };

  // Identifier octets (X.690 8.1.2).
  uint8_t first;
  if (!next(&first)) return HeaderError::kTruncated;
  const Tag low_form = TagFromOctet(first);
  const uint32_t class_and_form = static_cast<uint32_t>(low_form) & ~kTagNumberMask;
  uint32_t number = TagNumber(low_form);
  if (number == 0x1f) {
    // 8.1.2.4: high-tag-number form, the number in base 128 in the following
    // octets, bit 8 set on all but the last.
    uint8_t octet;
    if (!next(&octet)) return HeaderError::kTruncated;
    // 8.1.2.4.2 c): bits 7 to 1 of the first following octet are not all zero.
    if (octet == 0x80) return HeaderError::kTagNotMinimal;
    number = 0;
    for (;;) {
      if (number > (kTagNumberMask >> 7)) return HeaderError::kTagTooLarge;
      number = (number << 7) | (octet & 0x7f);
      if ((octet & 0x80) == 0) break;
      if (!next(&octet)) return HeaderError::kTruncated;
    }
    // 8.1.2.2, 8.1.2.4: numbers 0 to 30 are written in the single octet.
    if (number < 0x1f) return HeaderError::kTagNotMinimal;
  } else if (class_and_form == 0 && number == 0) {
    // 8.1.5: the end-of-contents octets close indefinite-length encodings,
    // which DER does not have (10.1).
    return HeaderError::kEndOfContents;
  }

  // Length octets (X.690 8.1.3).
  uint8_t initial;
  if (!next(&initial)) return HeaderError::kTruncated;
  size_t length = 0;
  if (initial < 0x80) {
    // 8.1.3.4: short form, lengths up to 127.
    length = initial;
  } else if (initial == 0x80) {
    // 8.1.3.6: indefinite form; DER uses the definite form only (10.1).
    return HeaderError::kIndefiniteLength;
  } else if (initial == 0xff) {
    // 8.1.3.5 c): the value 0xff is reserved.
    return HeaderError::kReservedLength;
  } else {
    // 8.1.3.5: long form, the initial octet counts the length octets that
    // follow. 10.1: DER uses the minimum number of octets, so no leading
    // zero octet and no long form for a length the short form holds.
    const size_t count = initial & 0x7f;
    for (size_t i = 0; i < count; ++i) {
      uint8_t octet;
      if (!next(&octet)) return HeaderError::kTruncated;
      if (i == 0 && octet == 0) return HeaderError::kLengthNotMinimal;
      if (length > (std::numeric_limits<size_t>::max() >> 8)) return HeaderError::kLengthTooLarge;
      length = (length << 8) | octet;
    }
    if (length < 0x80) return HeaderError::kLengthNotMinimal;
  }

  // 8.1.1: the content octets follow, as many as the length says.
  if (length > input.size() - pos) return HeaderError::kTruncated;
  header->tag = static_cast<Tag>(class_and_form | number);
  header->header_length = pos;
  header->content_length = length;
  return HeaderError::kOk;
}

const char* HeaderErrorText(HeaderError error) {
  switch (error) {
    case HeaderError::kOk: return "ok";
    case HeaderError::kTruncated: return "data truncated";
    case HeaderError::kEndOfContents: return "end-of-contents octets found (not DER)";
    case HeaderError::kTagNotMinimal: return "tag number not minimally encoded";
    case HeaderError::kTagTooLarge: return "tag number too large";
    case HeaderError::kIndefiniteLength: return "indefinite length found (not DER)";
    case HeaderError::kReservedLength: return "reserved length octet";
    case HeaderError::kLengthNotMinimal: return "length not minimally encoded";
    case HeaderError::kLengthTooLarge: return "length too large";
  }
  return "invalid header";
}

IntegerError CheckIntegerContent(std::span<const uint8_t> content) {
  // X.690 8.3.1: at least one content octet.
  if (content.empty()) return IntegerError::kEmpty;
  // 8.3.2: the first nine bits are not all ones nor all zeros.
  if (content.size() > 1 && ((content[0] == 0x00 && (content[1] & 0x80) == 0) ||
                             (content[0] == 0xff && (content[1] & 0x80) != 0))) {
    return IntegerError::kNotMinimal;
  }
  return IntegerError::kOk;
}

bool IsNegative(std::span<const uint8_t> content) { return !content.empty() && (content[0] & 0x80) != 0; }

bool Reader::Advance(size_t n, std::span<const uint8_t>* out) {
  if (n > data_.size()) {
    data_ = {};
    return false;
  }
  if (out != nullptr) *out = data_.first(n);
  data_ = data_.subspan(n);
  return true;
}

bool Reader::ReadBytes(size_t n, std::span<const uint8_t>* out) { return Advance(n, out); }

bool Reader::ReadU8(uint8_t* out) {
  std::span<const uint8_t> octet;
  if (!Advance(1, &octet)) return false;
  *out = octet[0];
  return true;
}

HeaderError Reader::PeekHeader(TlvHeader* header) const { return ParseTlvHeader(data_, header); }

bool Reader::PeekTag(Tag tag) const {
  TlvHeader header;
  return PeekHeader(&header) == HeaderError::kOk && header.tag == tag;
}

bool Reader::ReadAnyElement(Tag* tag, Reader* contents) {
  TlvHeader header;
  std::span<const uint8_t> content;
  if (PeekHeader(&header) != HeaderError::kOk || !Advance(header.header_length, nullptr) ||
      !Advance(header.content_length, &content)) {
    data_ = {};
    return false;
  }
  *tag = header.tag;
  *contents = Reader(content);
  return true;
}

bool Reader::ReadElement(Tag tag, Reader* contents) {
  Tag found;
  return ReadAnyElement(&found, contents) && found == tag;
}

bool Reader::ReadAnyElementWithHeader(std::span<const uint8_t>* element) {
  TlvHeader header;
  if (PeekHeader(&header) != HeaderError::kOk) {
    data_ = {};
    return false;
  }
  return Advance(header.header_length + header.content_length, element);
}

bool Reader::ReadElementWithHeader(Tag tag, std::span<const uint8_t>* element) {
  TlvHeader header;
  return PeekHeader(&header) == HeaderError::kOk && header.tag == tag && ReadAnyElementWithHeader(element);
}

bool Reader::ReadOptionalElement(Tag tag, Reader* contents, bool* present) {
  *present = false;
  if (empty()) return true;
  TlvHeader header;
  if (PeekHeader(&header) != HeaderError::kOk) return false;
  if (header.tag != tag) return true;
  *present = true;
  return ReadElement(tag, contents);
}

bool Reader::ReadIntegerContent(std::span<const uint8_t>* content) {
  Reader element;
  if (!ReadElement(Tag::kInteger, &element)) return false;
  if (CheckIntegerContent(element.data()) != IntegerError::kOk) return false;
  *content = element.data();
  return true;
}

bool Reader::ReadInteger(int64_t* value) {
  std::span<const uint8_t> content;
  if (!ReadIntegerContent(&content) || content.size() > sizeof(int64_t)) return false;
  uint64_t bits = IsNegative(content) ? ~uint64_t{0} : 0;
  for (uint8_t octet : content) bits = (bits << 8) | octet;
  *value = static_cast<int64_t>(bits);
  return true;
}

bool Reader::ReadUnsignedBignum(std::span<const uint8_t>* magnitude) {
  std::span<const uint8_t> content;
  if (!ReadIntegerContent(&content) || IsNegative(content)) return false;
  if (content[0] == 0) content = content.subspan(1);
  *magnitude = content;
  return true;
}

bool Reader::ReadOid(std::string* dotted) {
  Reader element;
  if (!ReadElement(Tag::kOid, &element)) return false;
  std::span<const uint8_t> content = element.data();
  // X.690 8.19.2: one or more subidentifiers, each in base 128 with bit 8
  // set on all octets but its last, and no leading 0x80 octet.
  if (content.empty()) return false;
  std::string text;
  bool first_arc = true;
  size_t pos = 0;
  while (pos < content.size()) {
    if (content[pos] == 0x80) return false;
    uint64_t value = 0;
    for (;;) {
      if (pos >= content.size()) return false;  // the last octet had bit 8 set
      const uint8_t octet = content[pos++];
      if (value > (std::numeric_limits<uint64_t>::max() >> 7)) return false;
      value = (value << 7) | (octet & 0x7f);
      if ((octet & 0x80) == 0) break;
    }
    if (first_arc) {
      // 8.19.4: the first subidentifier holds the first two arcs as 40X + Y.
      const uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      text = std::to_string(top) + "." + std::to_string(value - 40 * top);
      first_arc = false;
    } else {
      text += '.';
      text += std::to_string(value);
    }
  }
  *dotted = std::move(text);
  return true;
}

bool Reader::ReadBoolean(bool* value) {
  Reader element;
  uint8_t octet;
  if (!ReadElement(Tag::kBoolean, &element) || !element.ReadU8(&octet) || !element.empty()) {
    return false;
  }
  // X.690 11.1: FALSE is 0x00 and TRUE is 0xff in DER.
  if (octet != 0x00 && octet != 0xff) return false;
  *value = octet == 0xff;
  return true;
}

bool Reader::ReadNull() {
  Reader element;
  return ReadElement(Tag::kNull, &element) && element.empty();
}

bool Reader::ReadBitString(BitString* out, Tag tag) {
  Reader element;
  uint8_t unused;
  // X.690 8.6.2: an initial octet with the number of unused bits (0 to 7) in
  // the last octet, then the octets; with no octets the number is 0.
  if (!ReadElement(tag, &element) || !element.ReadU8(&unused) || unused > 7) {
    return false;
  }
  std::span<const uint8_t> bytes = element.data();
  if (bytes.empty() && unused != 0) return false;
  // 11.2.1: the unused bits are zero.
  if (!bytes.empty() && (bytes.back() & ((1u << unused) - 1)) != 0) return false;
  out->bytes = bytes;
  out->unused_bits = unused;
  return true;
}

bool Reader::ReadOctetString(std::span<const uint8_t>* octets) {
  Reader element;
  if (!ReadElement(Tag::kOctetString, &element)) return false;
  *octets = element.data();
  return true;
}

namespace {

// Reads `count` decimal digits at `text[*pos]` into `value`.
bool ReadDigits(std::span<const uint8_t> text, size_t* pos, size_t count, int* value) {
  if (text.size() - *pos < count) return false;
  int result = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  *pos += count;
  *value = result;
  return true;
}

// Reads MMDDHHMMSSZ after the year, which must end the text, and makes the
// point in time. Rejects dates that do not exist and a 60th second.
bool ReadTimeAfterYear(std::span<const uint8_t> text, size_t pos, int year, std::chrono::sys_seconds* time) {
  int month, day, hour, minute, second;
  if (!ReadDigits(text, &pos, 2, &month) || !ReadDigits(text, &pos, 2, &day) ||
      !ReadDigits(text, &pos, 2, &hour) || !ReadDigits(text, &pos, 2, &minute) ||
      !ReadDigits(text, &pos, 2, &second)) {
    return false;
  }
  if (pos + 1 != text.size() || text[pos] != 'Z') return false;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return false;
  *time = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
          std::chrono::seconds(second);
  return true;
}

}  // namespace

bool Reader::ReadUtcTime(std::chrono::sys_seconds* time) {
  Reader element;
  if (!ReadElement(Tag::kUtcTime, &element)) return false;
  // X.690 11.8: DER writes UTCTime in UTC with seconds, as YYMMDDHHMMSSZ.
  size_t pos = 0;
  int yy;
  if (!ReadDigits(element.data(), &pos, 2, &yy)) return false;
  // A two-digit year stands for 1950 to 2049.
  return ReadTimeAfterYear(element.data(), pos, yy < 50 ? 2000 + yy : 1900 + yy, time);
}

bool Reader::ReadGeneralizedTime(std::chrono::sys_seconds* time) {
  Reader element;
  if (!ReadElement(Tag::kGeneralizedTime, &element)) return false;
  // X.690 11.7: DER writes GeneralizedTime in UTC ending in Z; certificates
  // also leave out fractions of a second, giving YYYYMMDDHHMMSSZ.
  size_t pos = 0;
  int year;
  if (!ReadDigits(element.data(), &pos, 4, &year)) return false;
  return ReadTimeAfterYear(element.data(), pos, year, time);
}

bool Reader::ReadTime(std::chrono::sys_seconds* time) {
  if (PeekTag(Tag::kUtcTime)) return ReadUtcTime(time);
  return ReadGeneralizedTime(time);
}

}  // namespace pki::der
