// Writing DER (ITU-T X.690): a builder whose nested elements are written by
// continuations, so that none can be left unfinished.
//
//   der::Builder b;
//   b.AddSequence([&](der::Builder& seq) {
//     seq.AddInteger(0);
//     seq.AddOid("1.2.840.113549.1.1.1");
//   });
//   base::Result<std::vector<uint8_t>> der = b.Finish();
//
// Every element is appended to one buffer; a constructed element's length is
// filled in when its continuation returns. The first error sticks: later
// calls do nothing, and Finish() reports it.
#ifndef PEMWRIGHT_PKI_DER_BUILDER_H_
#define PEMWRIGHT_PKI_DER_BUILDER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret_bytes.h"
#include "pki/der/tag.h"

namespace pki::der {

class Builder {
 public:
  using Continuation = std::function<void(Builder&)>;

  Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Constructed elements: `f` writes the children into the builder it is
  // given, and the length is set when `f` returns. While `f` runs, only that
  // child builder may be used; touching this one is an error.
  void AddSequence(const Continuation& f);
  void AddSet(const Continuation& f);
  // [tag] EXPLICIT: a constructed context-specific element (tag 0 to 30).
  void AddExplicit(unsigned tag, const Continuation& f);
  // An element of any tag with a number up to kMaxLowTagNumber, whose
  // content `f` writes, such as an OCTET STRING that holds DER.
  void AddElement(Tag tag, const Continuation& f);

  // Primitive elements.
  void AddInteger(int64_t value);
  // A non-negative INTEGER from big-endian octets: leading zeros dropped, a
  // 00 octet put in front when the top bit is set, zero as 02 01 00.
  void AddUnsignedInteger(std::span<const uint8_t> big_endian);
  // An OBJECT IDENTIFIER from dotted text ("2.5.4.3"), or from its content
  // octets as they stand.
  void AddOid(std::string_view dotted);
  void AddOid(std::span<const uint8_t> encoded);
  void AddNull();
  void AddBoolean(bool value);
  void AddOctetString(std::span<const uint8_t> content);
  // A BIT STRING of whole octets: initial octet 0, then `content`.
  void AddBitString(std::span<const uint8_t> content);
  // A string type given by its tag, content octets unchanged.
  void AddString(Tag tag, std::string_view content);
  // [tag] IMPLICIT of a primitive type (tag 0 to 30).
  void AddContextPrimitive(unsigned tag, std::span<const uint8_t> content);
  // Octets that already are DER, appended unchanged.
  void AddRaw(std::span<const uint8_t> der);
  // YYMMDDHHMMSSZ; the year must lie from 1950 to 2049.
  void AddUtcTime(std::chrono::sys_seconds time);
  // YYYYMMDDHHMMSSZ; the year must lie from 0 to 9999.
  void AddGeneralizedTime(std::chrono::sys_seconds time);

  // Sets the sticky error unless one is set already, so that a continuation
  // can fail the whole encoding with its own text.
  void SetError(std::string message);
  bool ok() const;

  // Returns the encoding, or the first error. Only the outermost builder can
  // finish, and only once.
  base::Result<std::vector<uint8_t>> Finish();
  // As Finish(), for encodings that hold secrets.
  base::Result<base::SecretBytes> FinishSecret();

 private:
  struct State {
    // A constructor rather than member initialisers, so that clang can
    // default-construct the type inside Builder's own definition.
    State() : finished(false) {}
    base::SecretBytes buffer;
    base::Status status;  // the first failure
    bool finished;
  };

  explicit Builder(State* state);
  bool CanAdd();
  void AddPrimitive(Tag tag, std::span<const uint8_t> content);
  void AddConstructed(Tag tag, const Continuation& f);
  void AddTime(Tag tag, std::chrono::sys_seconds time, int min_year, int max_year);
  base::Status TakeFinish();

  std::optional<State> own_state_;  // set in the outermost builder only
  State* state_;
  bool child_open_ = false;
};

}  // namespace pki::der

#endif  // PEMWRIGHT_PKI_DER_BUILDER_H_
