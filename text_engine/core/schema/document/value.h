// Document values: OwnedValue, a value that owns its data; Value, a handle through which every
// consumer looks at a value of any representation (an OwnedValue, a value inside a CompactDoc,
// or a borrowed text); and ReferenceValue, the view that Value::as_value returns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/common/result.h"
#include "text_engine/common/date_time.h"
#include "text_engine/common/json_reader.h"
#include "text_engine/core/schema/facet.h"
#include "text_engine/core/tokenizer/pre_tokenized.h"

namespace brennox::schema::document {

// A field's number in the schema. Documents in memory hold ids up to 65535.
using FieldId = uint32_t;
// An IPv6 address, network byte order (IPv4 addresses in their ::ffff:a.b.c.d form).
using IpAddrOctets = std::array<uint8_t, 16>;
using tokenizer::PreTokenizedString;

class OwnedValue;
class CompactDoc;

// Where a value lies in a CompactDoc: its type id, and for Null 0, for Bool the value, for
// every other type the position of its payload in the document's value bytes.
struct ValueAddr {
  uint8_t type_id = 0;
  uint32_t val = 0;
  bool operator==(const ValueAddr&) const = default;
};

// A facet leaf: the facet's encoded text (segments joined by 0x00), borrowed.
struct FacetStr {
  std::string_view encoded;
  bool operator==(const FacetStr&) const = default;
};

// The leaf part of a view, in its own order (index = variant number): Null, String, U64, I64,
// F64, DateTime, Facet, Bytes, IpAddr, Bool, PreTokStr. Texts and bytes are borrowed from the
// value viewed; a PreTokStr is an owned copy.
using ReferenceValueLeaf =
    std::variant<std::monostate, std::string_view, uint64_t, int64_t, double, common::DateTime,
                 FacetStr, std::span<const uint8_t>, IpAddrOctets, bool, PreTokenizedString>;

enum class LeafKind : uint8_t {
  kNull = 0,
  kString = 1,
  kU64 = 2,
  kI64 = 3,
  kF64 = 4,
  kDateTime = 5,
  kFacet = 6,
  kBytes = 7,
  kIpAddr = 8,
  kBool = 9,
  kPreTokStr = 10,
};

inline LeafKind leaf_kind(const ReferenceValueLeaf& leaf) {
  return static_cast<LeafKind>(leaf.index());
}

class ReferenceValue;

// A handle to one value; cheap to copy. It borrows what it names, which must outlive it.
class Value {
 public:
  Value(const OwnedValue& value) : kind_(Kind::kOwned), owned_(&value) {}  // NOLINT: implicit
  Value(const CompactDoc& doc, ValueAddr addr) : kind_(Kind::kCompact), doc_(&doc), addr_(addr) {}
  // A plain text value.
  static Value text(std::string_view text) {
    Value v;
    v.kind_ = Kind::kText;
    v.text_ = text;
    return v;
  }

  ReferenceValue as_value() const;
  // The text when the value is a string (not a pre-tokenized text), else nothing.
  std::optional<std::string_view> as_str() const;

 private:
  enum class Kind : uint8_t { kOwned, kCompact, kText };
  Value() = default;

  Kind kind_ = Kind::kText;
  const OwnedValue* owned_ = nullptr;
  const CompactDoc* doc_ = nullptr;
  ValueAddr addr_;
  std::string_view text_;
};

// The values of the document a value came from, as CompactDoc hands them out.
using CompactDocValue = Value;

// The elements of an array view, in order.
class ArrayIter {
 public:
  static ArrayIter over(std::span<const OwnedValue> elements);
  // Over the address list of a CompactDoc array; a broken list ends the iteration.
  static ArrayIter over(const CompactDoc& doc, std::span<const uint8_t> list);
  std::optional<Value> next();

 private:
  std::span<const OwnedValue> owned_;
  const CompactDoc* doc_ = nullptr;
  std::span<const uint8_t> list_;
};

// The (key, value) entries of an object view, in stored order, duplicates included.
class ObjectIter {
 public:
  static ObjectIter over(std::span<const std::pair<std::string, OwnedValue>> entries);
  static ObjectIter over(const CompactDoc& doc, std::span<const uint8_t> list);
  std::optional<std::pair<std::string_view, Value>> next();

 private:
  std::span<const std::pair<std::string, OwnedValue>> owned_;
  const CompactDoc* doc_ = nullptr;
  std::span<const uint8_t> list_;
};

// The view of one value: a leaf, an array or an object.
class ReferenceValue {
 public:
  ReferenceValue(ReferenceValueLeaf leaf) : v_(std::move(leaf)) {}  // NOLINT: implicit
  ReferenceValue(ArrayIter array) : v_(array) {}                    // NOLINT: implicit
  ReferenceValue(ObjectIter object) : v_(object) {}                 // NOLINT: implicit

  bool is_leaf() const { return v_.index() == 0; }
  bool is_array() const { return v_.index() == 1; }
  bool is_object() const { return v_.index() == 2; }
  // REQUIRES: the matching is_*() holds.
  const ReferenceValueLeaf& leaf() const { return std::get<0>(v_); }
  ReferenceValueLeaf& leaf() { return std::get<0>(v_); }
  ArrayIter& array() { return std::get<1>(v_); }
  ObjectIter& object() { return std::get<2>(v_); }

 private:
  std::variant<ReferenceValueLeaf, ArrayIter, ObjectIter> v_;
};

// A value that owns everything it holds, thirteen kinds in this order.
class OwnedValue {
 public:
  enum class Kind : uint8_t {
    kNull = 0,
    kString = 1,
    kPreTokStr = 2,
    kU64 = 3,
    kI64 = 4,
    kF64 = 5,
    kBool = 6,
    kDateTime = 7,
    kFacet = 8,
    kBytes = 9,
    kArray = 10,
    kObject = 11,
    kIpAddr = 12,
  };
  using Array = std::vector<OwnedValue>;
  // Entries in their order; keys need not be unique.
  using Object = std::vector<std::pair<std::string, OwnedValue>>;
  using Storage =
      std::variant<std::monostate, std::string, PreTokenizedString, uint64_t, int64_t, double, bool,
                   common::DateTime, Facet, std::vector<uint8_t>, Array, Object, IpAddrOctets>;

  OwnedValue() = default;  // Null
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, OwnedValue> &&
             std::is_constructible_v<Storage, T&&>)
  OwnedValue(T&& v) : v_(std::forward<T>(v)) {}            // NOLINT: implicit, one per kind
  OwnedValue(const char* text) : v_(std::string(text)) {}  // NOLINT: implicit

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Storage& storage() const { return v_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // Equal kinds and equal contents; doubles compare by their bits (so -0.0 differs from 0.0
  // and a NaN equals itself).
  bool operator==(const OwnedValue& other) const;

  // The JSON value of `text` (the whole text), converted as `read_owned_value` does.
  static kovadb::Result<OwnedValue, common::JsonError> from_json(std::string_view text);

 private:
  Storage v_;
};

// Reads one JSON value at the reader's position: null and booleans as such; an integer up to
// 9223372036854775807 as I64, a larger one as U64, a negative one as I64, any other number as
// F64; a string that starts with a digit and is a whole RFC 3339 date-time (within the range
// of DateTime) as DateTime, any other as String; arrays element by element; objects with their
// keys in ascending byte order, a repeated key keeping its last value.
bool read_owned_value(common::JsonReader& reader, OwnedValue& out);

// The instant of a strict RFC 3339 date-time ("2020-01-01T00:00:00.5+01:00"), or nothing when
// the text is not one or lies outside the range of DateTime.
std::optional<common::DateTime> parse_rfc3339(std::string_view text);

}  // namespace brennox::schema::document
