// The DER builder and reader agree: the input is read as a program that
// builds a tree of elements, every one valid by construction; the builder
// must encode it, and the reader must give back exactly the values that
// went in, element by element, with nothing left over.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "pki/der/builder.h"
#include "pki/der/reader.h"

namespace {

namespace der = pki::der;
using std::chrono::sys_seconds;

// Generate picks a kind as op % kCount, so kCount must stay last. With 14 kinds, the octets 0x0a
// and 0x18 (10 and 24) both choose kSequence. Inserting or reordering kinds changes what existing
// inputs mean.
enum class Kind : uint8_t {
  kInteger,
  kUnsigned,
  kOid,
  kNull,
  kBoolean,
  kOctetString,
  kBitString,
  kString,
  kUtcTime,
  kGeneralizedTime,
  kSequence,
  kSet,
  kExplicit,
  kContextPrimitive,
  kCount
};

// One element of the tree, as the values Build encodes and Check expects back. The kind decides
// which fields count: kBoolean keeps 0 or 1 in integer, kString keeps its octets in bytes, and
// text serves kOid.
struct Node {
  Kind kind = Kind::kNull;
  int64_t integer = 0;
  std::vector<uint8_t> bytes;
  std::string text;
  der::Tag string_tag = der::Tag::kUtf8String;  // kString
  uint32_t tag = 0;                             // kExplicit, kContextPrimitive
  sys_seconds time{};
  std::vector<Node> children;
};

// Hands out the input's octets; past the end it gives zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Big-endian. With only 01 02 03 left, the missing octets count as zeros and the value is
  // 0x0102030000000000.
  uint64_t U64() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | Byte();
    return value;
  }
  // Reads a length octet, then that many octets, so at most 255. The length is cut to what
  // remains: a length of 5 with two octets left gives two. This keeps the range below inside the
  // input and pos_ no greater than size_.
  std::vector<uint8_t> Bytes() {
    size_t n = Byte();
    if (n > size_ - std::min(pos_, size_)) n = size_ - std::min(pos_, size_);
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Maps any raw value to a whole second from the start of year first to the end of year last. The
// end is exclusive, being 1 January of the year after last; a raw value of 86400 gives midnight on
// 2 January of first.
sys_seconds TimeIn(uint64_t raw, std::chrono::year first, std::chrono::year last) {
  using namespace std::chrono;
  const sys_seconds start = sys_days(first / January / 1);
  const sys_seconds end = sys_days((last + years(1)) / January / 1);
  const auto span = static_cast<uint64_t>((end - start).count());
  return start + seconds(static_cast<int64_t>(raw % span));
}

std::string OidText(Input& in) {
  const uint64_t first = in.Byte() % 3;
  uint64_t second = in.U64();
  // DER joins the first two arcs into one number, 40 * first + second. Under 0 and 1 the second
  // arc must therefore be below 40; under 2 it is capped so that adding 80 still fits in 64 bits.
  second = first < 2 ? second % 40 : std::min<uint64_t>(second, UINT64_MAX - 80);
  std::string text = std::to_string(first);
  text += '.';
  text += std::to_string(second);
  for (int more = in.Byte() % 6; more > 0; --more) {
    text += '.';
    text += std::to_string(in.U64());
  }
  return text;
}

// Reads elements until 0xff or the end of the input. Nested calls share the same Input, so a
// parent resumes where its children stopped. For example, 0a 00 03 ff 04 01 gives a sequence (tag
// octet 00, unused) holding a null, followed by a boolean true. At depth 0 an 0xff ends the whole
// program and the remaining octets go unread.
std::vector<Node> Generate(Input& in, int depth) {
  std::vector<Node> nodes;
  while (!in.empty()) {
    const uint8_t op = in.Byte();
    // This test must precede the modulo, since 255 % 14 is 3 and would otherwise add a null.
    if (op == 0xff) break;  // ends the current constructed element
    Node node;
    node.kind = static_cast<Kind>(op % static_cast<uint8_t>(Kind::kCount));
    switch (node.kind) {
      case Kind::kInteger: node.integer = static_cast<int64_t>(in.U64()); break;
      case Kind::kUnsigned:
      case Kind::kOctetString:
      case Kind::kBitString: node.bytes = in.Bytes(); break;
      case Kind::kOid: node.text = OidText(in); break;
      case Kind::kNull: break;
      case Kind::kBoolean: node.integer = in.Byte() & 1; break;
      case Kind::kString: {
        static constexpr der::Tag kTags[] = {der::Tag::kUtf8String, der::Tag::kPrintableString,
                                             der::Tag::kIa5String};
        node.string_tag = kTags[in.Byte() % 3];
        node.bytes = in.Bytes();
        break;
      }
      case Kind::kUtcTime:
        node.time = TimeIn(in.U64(), std::chrono::year(1950), std::chrono::year(2049));
        break;
      case Kind::kGeneralizedTime:
        node.time = TimeIn(in.U64(), std::chrono::year(0), std::chrono::year(9999));
        break;
      case Kind::kExplicit:
      case Kind::kSequence:
      case Kind::kSet:
        // The tag octet is consumed for sequences and sets too, though only kExplicit uses it
        // here. The range 0 to 30 fits a single identifier octet; 31 in that field announces the
        // longer tag form.
        node.tag = in.Byte() % 31;
        // Bounds the recursion here and, through the tree's depth, in Build and Check. A
        // constructed node at depth 16 stays empty, and the octets after it become its siblings.
        if (depth < 16) node.children = Generate(in, depth + 1);
        break;
      case Kind::kContextPrimitive:
        node.tag = in.Byte() % 31;
        node.bytes = in.Bytes();
        break;
      case Kind::kCount: break;
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Encodes the nodes in order, descending through the children callback for constructed kinds. No
// error is examined here; the entry point tests the result of Finish.
void Build(der::Builder& b, const std::vector<Node>& nodes) {
  for (const Node& node : nodes) {
    const auto children = [&](der::Builder& child) { Build(child, node.children); };
    switch (node.kind) {
      case Kind::kInteger: b.AddInteger(node.integer); break;
      case Kind::kUnsigned: b.AddUnsignedInteger(node.bytes); break;
      case Kind::kOid: b.AddOid(node.text); break;
      case Kind::kNull: b.AddNull(); break;
      case Kind::kBoolean: b.AddBoolean(node.integer != 0); break;
      case Kind::kOctetString: b.AddOctetString(node.bytes); break;
      case Kind::kBitString: b.AddBitString(node.bytes); break;
      case Kind::kString:
        b.AddString(node.string_tag,
                    std::string_view(reinterpret_cast<const char*>(node.bytes.data()), node.bytes.size()));
        break;
      case Kind::kUtcTime: b.AddUtcTime(node.time); break;
      case Kind::kGeneralizedTime: b.AddGeneralizedTime(node.time); break;
      case Kind::kSequence: b.AddSequence(children); break;
      case Kind::kSet: b.AddSet(children); break;
      case Kind::kExplicit: b.AddExplicit(node.tag, children); break;
      case Kind::kContextPrimitive: b.AddContextPrimitive(node.tag, node.bytes); break;
      case Kind::kCount: break;
    }
  }
}

bool Same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The four-iterator form also compares lengths, so a shorter or longer value counts as
  // different.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Reads `nodes` from `r` and checks every value; false on any difference.
bool Check(der::Reader& r, const std::vector<Node>& nodes) {
  for (const Node& node : nodes) {
    der::Reader contents;
    switch (node.kind) {
      case Kind::kInteger: {
        int64_t value;
        if (!r.ReadInteger(&value) || value != node.integer) return false;
        break;
      }
      case Kind::kUnsigned: {
        std::span<const uint8_t> magnitude;
        // Leading zeros do not change the number, so they are dropped before comparing: 00 00 05
        // is expected back as 05. Empty or all-zero bytes both mean zero, for which the reader
        // must give an empty magnitude.
        std::span<const uint8_t> expected(node.bytes);
        while (!expected.empty() && expected.front() == 0) expected = expected.subspan(1);
        if (!r.ReadUnsignedBignum(&magnitude) || !Same(magnitude, expected)) return false;
        break;
      }
      case Kind::kOid: {
        std::string dotted;
        // The text can be compared directly because OidText writes arcs with std::to_string, which
        // adds no leading zeros.
        if (!r.ReadOid(&dotted) || dotted != node.text) return false;
        break;
      }
      case Kind::kNull:
        if (!r.ReadNull()) return false;
        break;
      case Kind::kBoolean: {
        bool value;
        if (!r.ReadBoolean(&value) || value != (node.integer != 0)) return false;
        break;
      }
      case Kind::kOctetString: {
        std::span<const uint8_t> octets;
        if (!r.ReadOctetString(&octets) || !Same(octets, node.bytes)) return false;
        break;
      }
      case Kind::kBitString: {
        der::BitString bits;
        // Build passes whole octets, so no bits of the last one may be reported as unused.
        if (!r.ReadBitString(&bits) || bits.unused_bits != 0 || !Same(bits.bytes, node.bytes)) {
          return false;
        }
        break;
      }
      case Kind::kString:
        if (!r.ReadElement(node.string_tag, &contents) || !Same(contents.data(), node.bytes)) {
          return false;
        }
        break;
      case Kind::kUtcTime:
      case Kind::kGeneralizedTime: {
        sys_seconds time;
        if (!r.ReadTime(&time) || time != node.time) return false;
        break;
      }
      case Kind::kSequence:
      case Kind::kSet:
      case Kind::kExplicit: {
        const der::Tag tag = node.kind == Kind::kSequence ? der::Tag::kSequence
                             : node.kind == Kind::kSet    ? der::Tag::kSet
                                                          : der::ContextTag(node.tag, true);
        // The order matters: ReadElement fills contents, Check consumes the children from it, and
        // only then does empty() show that no extra data follows the last child.
        if (!r.ReadElement(tag, &contents) || !Check(contents, node.children) || !contents.empty()) {
          return false;
        }
        break;
      }
      case Kind::kContextPrimitive:
        if (!r.ReadElement(der::ContextTag(node.tag, false), &contents) ||
            !Same(contents.data(), node.bytes)) {
          return false;
        }
        break;
      case Kind::kCount: break;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const std::vector<Node> nodes = Generate(in, 0);
  der::Builder builder;
  Build(builder, nodes);
  const auto encoded = builder.Finish();
  // Every generated tree is meant to be encodable, so a builder error is itself a finding, and
  // abort makes the fuzzer record the input.
  if (!encoded.ok()) std::abort();
  der::Reader reader(*encoded);
  // An empty input produces no nodes, so Check passes at once and the encoding must then be empty
  // too.
  if (!Check(reader, nodes) || !reader.empty()) std::abort();
  return 0;
}
