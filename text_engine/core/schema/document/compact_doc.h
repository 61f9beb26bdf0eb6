// CompactDoc: the engine's document. Its (field, value) pairs are kept without a tree of
// allocations: every value is encoded into one growable byte buffer, and the document keeps a
// list of 7-byte entries naming a field and the address of its value in that buffer.
//
// Value bytes, by type id (the leaf numbers of ReferenceValueLeaf, then the containers):
//   0 Null, 9 Bool      nothing (the address holds 0, or the boolean)
//   1 String, 6 Facet, 7 Bytes, 10 PreTokStr (its JSON text)   VInt length, then the bytes
//   2 U64, 3 I64, 4 F64 (raw bits), 5 DateTime (nanoseconds)   8 bytes little-endian
//   8 IpAddr            the 16 octets in reverse order
//   11 Object, 12 Array VInt length of a list, then the list: encoded addresses (type byte,
//                       VInt of val), for objects key then value per entry
// A container's children are written before its list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "text_engine/common/io.h"
#include "text_engine/core/schema/document/value.h"

namespace brennox::schema::document {

// One field value: field id, then its ValueAddr, packed into 7 bytes.
struct __attribute__((packed)) FieldValueAddr {
  uint16_t field;
  uint8_t type_id;
  uint32_t val;
};
static_assert(sizeof(FieldValueAddr) == 7);

inline constexpr uint8_t kCompactArray = 12;
inline constexpr uint8_t kCompactObject = 11;
inline constexpr uint8_t kCompactTypeCount = 13;

// Reads an encoded address (type byte, VInt of val) from the front of `bytes`: "failed to
// fill whole buffer" when empty, "Invalid value type id: {}" for a type byte of 13 or more,
// the VInt error when the VInt runs to the end.
common::IoResult<ValueAddr> read_value_addr(common::Bytes& bytes);

// Not thread-safe for writing; views may be read from several threads while nobody writes.
class CompactDoc {
 public:
  // Value bytes are refused once they would reach this size (positions are 32-bit).
  static constexpr uint64_t kMaxValueBytes = uint64_t{1} << 32;

  CompactDoc();
  // A document whose value bytes must stay below `max_value_bytes` (at most kMaxValueBytes).
  explicit CompactDoc(uint64_t max_value_bytes);

  // Appends `value` under `field`. Fails, leaving the document unchanged, with
  // "support only up to u16::MAX field ids" for a field id above 65535, and when the value
  // bytes would reach the limit.
  kovadb::Result<void, std::string> push_field_value(FieldId field, Value value);
  kovadb::Result<void, std::string> add_text(FieldId field, std::string_view text) {
    return push_field_value(field, Value::text(text));
  }

  size_t size() const { return field_value_addrs_.size(); }
  bool empty() const { return field_value_addrs_.empty(); }
  // The i-th field value in the order added. REQUIRES: i < size().
  std::pair<FieldId, CompactDocValue> field_value(size_t i) const {
    const FieldValueAddr entry = field_value_addrs_[i];
    return {entry.field, CompactDocValue(*this, ValueAddr{entry.type_id, entry.val})};
  }
  // The first value added under `field`, if any.
  std::optional<CompactDocValue> get_first(FieldId field) const;

  class Iterator {
   public:
    Iterator(const CompactDoc* doc, size_t i) : doc_(doc), i_(i) {}
    std::pair<FieldId, CompactDocValue> operator*() const { return doc_->field_value(i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const CompactDoc* doc_;
    size_t i_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  const std::vector<uint8_t>& value_bytes() const { return value_bytes_; }
  std::span<const FieldValueAddr> field_value_addrs() const { return field_value_addrs_; }

  // The view of the value at `addr` (what CompactDocValue::as_value returns).
  ReferenceValue view(ValueAddr addr) const;
  // The text of the String node at `val`.
  std::string_view read_text(uint32_t val) const;

 private:
  ValueAddr add_value(Value value);
  ValueAddr add_value_leaf(const ReferenceValueLeaf& leaf);
  // Appends VInt(bytes.size()) and the bytes; returns where the VInt starts.
  static uint32_t write_bytes_into(std::vector<uint8_t>& buffer, common::Bytes bytes);
  static void write_into(std::vector<uint8_t>& buffer, ValueAddr addr);
  // The bytes of the length-prefixed node at `val`.
  common::Bytes read_length_prefixed(uint32_t val) const;

  std::vector<uint8_t> value_bytes_;
  std::vector<FieldValueAddr> field_value_addrs_;
  uint64_t max_value_bytes_;
};

}  // namespace brennox::schema::document
