/*
 * Encodes DER into one growing buffer, which the outermost builder owns and nested builders reach
 * through a shared State pointer. A constructed element writes its identifier and a one-octet
 * length placeholder, hands a child builder to the continuation, then patches the length, shifting
 * the content if the length needs more octets. Appending goes through CanAdd, which refuses after
 * an error, while a child is open, or once the encoding is finished. The add calls return nothing,
 * so callers learn of a failure from ok() or from the finishing call.
 */
#include "pki/der/builder.h"

#include <cstdio>
#include <utility>

namespace pki::der {
namespace {

constexpr char kErrorChildOpen[] = "der: builder used while a nested element is open";
constexpr char kErrorFinish[] = "der: only the outermost builder can finish, and only once";
constexpr char kErrorTag[] = "der: context-specific tag out of range";
constexpr char kErrorOid[] = "der: invalid object identifier";
constexpr char kErrorTime[] = "der: time out of range for its encoding";

std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Octets needed for `value` in big-endian form, at least one.
size_t OctetCount(uint64_t value) {
  // The loop shifts before it tests, so the lowest octet is counted here: 300 shifts to 1, then to
  // 0, giving 2.
  size_t count = 1;
  while (value >>= 8) ++count;
  return count;
}

// Appends the length octets for `length` (X.690 8.1.3): the short form below
// 128, else the long form with the fewest octets (10.1).
void AppendLength(base::SecretBytes& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  // A length of 300 comes out as 82 01 2C: two length octets follow, high one first.
  const size_t count = OctetCount(length);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  for (size_t i = count; i-- > 0;) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

// Appends `value` as one OID arc: base 128, most significant group first,
// the high bit set on every octet but the last (X.690 8.19.2).
void AppendArc(std::vector<uint8_t>& out, uint64_t value) {
  // Ten groups of seven bits hold 70 bits, enough for a 64-bit value. They are collected lowest
  // first and written in reverse: 840 is 6 * 128 + 72, so it becomes 86 48.
  uint8_t groups[10];
  size_t count = 0;
  do {
    groups[count++] = static_cast<uint8_t>(value & 0x7f);
    value >>= 7;
  } while (value != 0);
  while (count-- > 0) out.push_back(static_cast<uint8_t>(groups[count] | (count ? 0x80 : 0)));
}

// Parses one decimal arc without sign or superfluous leading zero.
std::optional<uint64_t> ParseArc(std::string_view text) {
  // The empty case also catches a leading, trailing or doubled dot, which leaves EncodeOid with an
  // empty piece.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, because the unsigned product would wrap silently.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Encodes dotted text as OID content octets; nullopt when it is not an OID
// (at least two arcs, the first 0 to 2, the second below 40 unless the
// first is 2).
std::optional<std::vector<uint8_t>> EncodeOid(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  while (true) {
    const size_t dot = dotted.find('.');
    const std::optional<uint64_t> arc = ParseArc(dotted.substr(0, dot));
    if (!arc) return std::nullopt;
    arcs.push_back(*arc);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  // The size test must come first, since the others index the first two arcs. The last test keeps
  // the sum below from wrapping, as 40 times the first arc is at most 80.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) || arcs[1] > UINT64_MAX - 80) {
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  // The first two arcs share one number: 2.5 gives 85, written 55. Keeping the second arc below 40
  // under 0 and 1 makes this reversible.
  AppendArc(out, arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) AppendArc(out, arcs[i]);
  return out;
}

}  // namespace

// state_ points into this very object, so a copied builder would write into the original's state;
// the header deletes copying for that reason.
Builder::Builder() : own_state_(std::in_place), state_(&*own_state_) {}

// A child borrows its parent's state and leaves own_state_ empty, which is how TakeFinish
// recognises and refuses it.
Builder::Builder(State* state) : state_(state) {}

void Builder::SetError(std::string message) {
  if (state_->status.ok()) state_->status = base::MakeError(std::move(message));
}

bool Builder::ok() const { return state_->status.ok(); }

// child_open_ belongs to one builder while finished is shared, so a parent is blocked while its
// child can still write. Misuse found here becomes the sticky error and fails the whole encoding.
bool Builder::CanAdd() {
  if (!state_->status.ok()) return false;
  if (child_open_ || state_->finished) {
    SetError(child_open_ ? kErrorChildOpen : kErrorFinish);
    return false;
  }
  return true;
}

// `content` must not point into the shared buffer, because the appends may reallocate it.
void Builder::AddPrimitive(Tag tag, std::span<const uint8_t> content) {
  if (!CanAdd()) return;
  base::SecretBytes& out = state_->buffer;
  out.push_back(IdentifierOctet(tag));
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

void Builder::AddConstructed(Tag tag, const Continuation& f) {
  if (!CanAdd()) return;
  base::SecretBytes& out = state_->buffer;
  out.push_back(IdentifierOctet(tag));
  // Kept as an index, since the child's appends may move the buffer's storage.
  const size_t length_at = out.size();
  out.push_back(0);  // room for a short-form length
  child_open_ = true;
  {
    // The child is gone once `f` returns, so a continuation must not keep a reference to it.
    Builder child(state_);
    f(child);
  }
  child_open_ = false;
  // After a failure the buffer may hold a half-written element with its placeholder length; the
  // sticky error keeps it from being returned.
  if (!state_->status.ok()) return;

  const size_t length = out.size() - length_at - 1;
  if (length < 0x80) {
    out[length_at] = static_cast<uint8_t>(length);
    return;
  }
  // The long form needs more octets than the one reserved: move the content.
  base::SecretBytes header;
  // For 300 content octets the header is 82 01 2C: 82 replaces the placeholder and 01 2C goes in
  // before the content. Enclosing elements stay correct, as their placeholders lie earlier and
  // their lengths are measured later.
  AppendLength(header, length);
  out[length_at] = header[0];
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(length_at) + 1, header.begin() + 1, header.end());
}

void Builder::AddSequence(const Continuation& f) { AddConstructed(Tag::kSequence, f); }

void Builder::AddSet(const Continuation& f) { AddConstructed(Tag::kSet, f); }

void Builder::AddExplicit(unsigned tag, const Continuation& f) {
  // Number 31 in the low bits of an identifier announces the multi-octet tag form, which this
  // builder does not write.
  if (tag > kMaxLowTagNumber) return SetError(kErrorTag);
  AddConstructed(ContextTag(tag, true), f);
}

// The tag is passed on as given, so an OCTET STRING wrapping DER gets the same identifier as from
// AddOctetString.
void Builder::AddElement(Tag tag, const Continuation& f) { AddConstructed(tag, f); }

void Builder::AddInteger(int64_t value) {
  // Two's complement, big-endian, without redundant leading octets
  // (X.690 8.3.2): drop a leading 00 before a clear top bit and a leading FF
  // before a set one.
  uint8_t octets[8];
  for (size_t i = 0; i < 8; ++i) {
    octets[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (56 - 8 * i));
  }
  size_t start = 0;
  // Stopping at 7 keeps one octet for 0 and -1 and keeps start + 1 inside the array. 128 stays 00
  // 80, because a lone 80 would read as -128.
  while (start < 7 && ((octets[start] == 0x00 && !(octets[start + 1] & 0x80)) ||
                       (octets[start] == 0xff && (octets[start + 1] & 0x80)))) {
    ++start;
  }
  AddPrimitive(Tag::kInteger, std::span<const uint8_t>(octets + start, 8 - start));
}

void Builder::AddUnsignedInteger(std::span<const uint8_t> big_endian) {
  if (!CanAdd()) return;
  while (!big_endian.empty() && big_endian.front() == 0) big_endian = big_endian.subspan(1);
  base::SecretBytes& out = state_->buffer;
  // Octets 00 80 01 are stripped to 80 01, whose top bit would read as a minus sign, so the
  // element becomes 02 03 00 80 01.
  const bool sign_octet = big_endian.empty() || (big_endian.front() & 0x80);
  out.push_back(IdentifierOctet(Tag::kInteger));
  AppendLength(out, big_endian.size() + (sign_octet ? 1 : 0));
  if (sign_octet) out.push_back(0x00);
  out.insert(out.end(), big_endian.begin(), big_endian.end());
}

void Builder::AddOid(std::string_view dotted) {
  const std::optional<std::vector<uint8_t>> encoded = EncodeOid(dotted);
  if (!encoded) return SetError(kErrorOid);
  AddPrimitive(Tag::kOid, *encoded);
}

// Expects content octets without tag or length, and does not check them as the text overload does.
void Builder::AddOid(std::span<const uint8_t> encoded) { AddPrimitive(Tag::kOid, encoded); }

void Builder::AddNull() { AddPrimitive(Tag::kNull, {}); }

void Builder::AddBoolean(bool value) {
  // DER writes TRUE as FF (X.690 11.1).
  const uint8_t octet = value ? 0xff : 0x00;
  AddPrimitive(Tag::kBoolean, std::span<const uint8_t>(&octet, 1));
}

void Builder::AddOctetString(std::span<const uint8_t> content) { AddPrimitive(Tag::kOctetString, content); }

void Builder::AddBitString(std::span<const uint8_t> content) {
  if (!CanAdd()) return;
  base::SecretBytes& out = state_->buffer;
  out.push_back(IdentifierOctet(Tag::kBitString));
  // The extra octet counts toward the length form: 127 content octets make 128, written 81 80.
  AppendLength(out, content.size() + 1);
  out.push_back(0x00);  // no unused bits in the last octet
  out.insert(out.end(), content.begin(), content.end());
}

void Builder::AddString(Tag tag, std::string_view content) { AddPrimitive(tag, AsBytes(content)); }

void Builder::AddContextPrimitive(unsigned tag, std::span<const uint8_t> content) {
  if (tag > kMaxLowTagNumber) return SetError(kErrorTag);
  AddPrimitive(ContextTag(tag, false), content);
}

// The octets are not parsed; the caller must pass complete elements, or the enclosing structure
// will not decode.
void Builder::AddRaw(std::span<const uint8_t> der) {
  if (!CanAdd()) return;
  state_->buffer.insert(state_->buffer.end(), der.begin(), der.end());
}

void Builder::AddTime(Tag tag, std::chrono::sys_seconds time, int min_year, int max_year) {
  using namespace std::chrono;
  // Rounding down keeps the clock part non-negative before 1970: one second before the epoch is
  // 1969-12-31 23:59:59.
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(time - day);
  const int year = static_cast<int>(date.year());
  // Must precede the formatting: it bounds the year to the digits its field has, so the longest
  // text, 15 characters and the terminator, fits the array.
  if (year < min_year || year > max_year) return SetError(kErrorTime);
  char text[20];
  const int length = std::snprintf(
      text, sizeof text, tag == Tag::kUtcTime ? "%02d%02u%02u%02d%02d%02dZ" : "%04d%02u%02u%02d%02d%02dZ",
      tag == Tag::kUtcTime ? year % 100 : year, static_cast<unsigned>(date.month()),
      static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
      static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  AddString(tag, std::string_view(text, static_cast<size_t>(length)));
}

void Builder::AddUtcTime(std::chrono::sys_seconds time) { AddTime(Tag::kUtcTime, time, 1950, 2049); }

void Builder::AddGeneralizedTime(std::chrono::sys_seconds time) {
  AddTime(Tag::kGeneralizedTime, time, 0, 9999);
}

// Both finishing calls pass through here. A call from a child or a second call records an error,
// after which ok() is false too.
base::Status Builder::TakeFinish() {
  if (!own_state_ || child_open_ || state_->finished) SetError(kErrorFinish);
  if (!state_->status.ok()) return state_->status;
  state_->finished = true;
  return {};
}

base::Result<std::vector<uint8_t>> Builder::Finish() {
  if (base::Status status = TakeFinish(); !status.ok()) return std::move(status).error();
  // Copies into an ordinary vector, so this suits public data; encodings with secrets go through
  // FinishSecret.
  return std::vector<uint8_t>(state_->buffer.begin(), state_->buffer.end());
}

base::Result<base::SecretBytes> Builder::FinishSecret() {
  if (base::Status status = TakeFinish(); !status.ok()) return std::move(status).error();
  // Moving hands over the buffer without an ordinary copy of the secret. The finished flag stops
  // later calls from using the moved-from buffer.
  return std::move(state_->buffer);
}

}  // namespace pki::der
